// What the packer may write: never over something that is not a regular file, never over one of its
// own inputs, never into the application folder it packs.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

// A file the pack reads, and what it is to the user ("the main library", "--icon").
struct PackInput {
    std::filesystem::path path;
    std::string role;
};

// Throws InputError when the output (named by option: "-o", "--write-blob") exists and is not a regular
// file (after links), is one of the inputs (the same file, by any name), or lies in one of the folders
// (the real paths of the application folder and of every folder below it).
void checkOutput(const std::string& option, const std::filesystem::path& output,
                 const std::vector<PackInput>& inputs, const std::vector<std::filesystem::path>& folders);
// The first of those checks alone, made again just before the rename that puts the output in place.
void checkOutputKind(const std::string& option, const std::filesystem::path& output);
// "a FIFO", "a folder", "a device"...
const char* fileKind(std::filesystem::file_type type);
#ifndef _WIN32
const char* fileKind(unsigned mode); // of a struct stat
#endif
