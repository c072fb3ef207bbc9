#pragma once
// Marks what the shared library exports. Everything else is built with hidden visibility,
// and the version script (apps/exports.map) admits only what is marked here: the apps
// interface and the typed map that its parameters and read metadata are made of.

#ifndef READFERRY_API
#define READFERRY_API __attribute__((visibility("default")))
#endif
