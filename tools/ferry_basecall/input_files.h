#pragma once
// The signal files ferry-basecall reads: the files named on the command line and those found
// in the folders named there, searched recursively. Symbolic links to folders are followed,
// each folder searched once whatever the links to it (so a link back to a parent is no loop),
// and each file taken once whatever the spellings it was reached by ("runs ./runs", a folder
// and its parent): files and folders are told apart by their canonical paths. Folders and files
// this process may not read are named, never passed over in silence.

#include <filesystem>
#include <string>
#include <vector>

namespace ferry_basecall {

struct InputFiles {
    // Signal files, each once, sorted by the path they were first reached by.
    std::vector<std::filesystem::path> files;
    // What was found but cannot be read, each as "PATH: reason" (the reason as the operating
    // system gives it, e.g. "Permission denied").
    std::vector<std::string> skipped_files;
    std::vector<std::string> skipped_folders;
    // Inputs that are not signal files, folders or anything at all: a bad command line.
    std::vector<std::string> problems;
};

InputFiles find_input_files(const std::vector<std::filesystem::path>& inputs);

}  // namespace ferry_basecall
