// Creating the folders above each extracted file, each at most once.
#pragma once

#include "../diagnostics/fatal.h"
#include "../format/limits.h"
#include "../platform/platform.h"

#include <cstdint>

constexpr int32_t MAX_REMEMBERED_DIRECTORIES = 1024;

// The folders a run has made or found (entry 0 the profile folder), so that each costs at most one
// call, and where each folder it made on the way to its own folder ends within that folder's path, top
// first: only those go again with it, and only while empty. The copies are never released.
struct FolderRecord {
    // The run's own folder, held once it is made (platformOpenAnchor): what is made below it is made
    // through it.
    FolderAnchor anchor;
    char16_t* known[MAX_REMEMBERED_DIRECTORIES];
    int32_t knownCount;
    uint16_t madeAncestorEnds[PATH_CAPACITY / 2];
    uint32_t madeAncestorCount;
};

// Whether nothing is at path; a path that cannot be asked about counts as something there.
bool pathIsMissing(const char16_t* path);
bool makeDirectory(FolderRecord* record, const char16_t* path);
void makeParentDirectories(FolderRecord* record, const char16_t* filePath);
// The per-run folder: always new, made owner-only (with owner-only ancestors where they are missing),
// below a way that nobody else can change (requireTrustedPath); remembered on success. Anything already at
// the path fails with the unpack message and the system's "already exists" error, untouched; so does
// a folder on the way that cannot be made or trusted (false, with the failure).
bool makeTargetDirectory(FolderRecord* record, const char16_t* path, Failure* failure);
// Ends the run with the unpack message, naming the folder, unless nobody but the user and the
// administrator can change the existing folder or any on its way.
void requireTrustedPath(const char16_t* existingFolder);
// The same check, its failure given back instead.
bool checkTrustedPath(const char16_t* existingFolder, Failure* failure);
// The folder that holds path, with its root kept for a folder at the top ("/", "C:\\"); the cut
// position in *cut. False when path has no separator.
bool parentFolder(const char16_t* path, char16_t* out, uint32_t capacity, int32_t* cut);
// After the per-run folder is gone: the folders that makeTargetDirectory made above it, deepest first,
// each only while it is empty.
void removeMadeAncestors(const FolderRecord* record, const char16_t* path);
