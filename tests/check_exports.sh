#!/bin/sh
# The shared library exports the apps interface and nothing else.
set -eu
lib=$1
symbols=$(nm -D --defined-only -C "$lib" | cut -d' ' -f3-)
count=$(printf '%s\n' "$symbols" | grep -c 'apps::' || true)
others=$(printf '%s\n' "$symbols" | grep -v 'apps::' || true)
if [ -n "$others" ]; then
  echo "exported outside apps:"
  printf '%s\n' "$others"
  exit 1
fi
if [ "$count" -lt 10 ]; then
  echo "only $count apps symbols exported"
  exit 1
fi
echo "$count symbols exported, all in apps"
