// Creating the folders above each extracted file, each at most once.
#pragma once

#include <cstdint>

constexpr int32_t MAX_REMEMBERED_DIRECTORIES = 1024;

extern char16_t* createdDirectories[MAX_REMEMBERED_DIRECTORIES];
extern int32_t createdDirectoryCount;

bool makeDirectory(const char16_t* path);
void makeParentDirectories(const char16_t* filePath);
// The per-run folder: always new, made owner-only (with owner-only ancestors where they are missing),
// below a way that nobody else can change (requireTrustedPath); remembered on success. Anything already at
// the path ends the process with the unpack message and the system's "already exists" error, untouched.
void makeTargetDirectory(const char16_t* path);
// Ends the run with the unpack message, naming the folder, unless nobody but the user and the
// administrator can change the existing folder or any on its way.
void requireTrustedPath(const char16_t* existingFolder);
// The folder that holds path, with its root kept for a folder at the top ("/", "C:\\"); the cut
// position in *cut. False when path has no separator.
bool parentFolder(const char16_t* path, char16_t* out, uint32_t capacity, int32_t* cut);
// After the per-run folder is gone: the folders that makeTargetDirectory made above it, deepest first,
// each only while it is empty.
void removeMadeAncestors(const char16_t* path);
