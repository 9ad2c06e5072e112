// Creating the folders above each extracted file, each at most once.
#pragma once

#include <cstdint>

constexpr int32_t MAX_REMEMBERED_DIRECTORIES = 1024;

extern char16_t* createdDirectories[MAX_REMEMBERED_DIRECTORIES];
extern int32_t createdDirectoryCount;

bool makeDirectory(const char16_t* path);
void makeParentDirectories(const char16_t* filePath);
// The per-run folder: made owner-only (with owner-only ancestors), or an existing one accepted only
// when it is ours and private; remembered on success. A refusal ends the process with the unpack
// message.
void makeTargetDirectory(const char16_t* path);
