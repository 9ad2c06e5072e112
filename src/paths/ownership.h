// A folder that a run makes is that run's while an instance runs from it: each holds a shared lock on
// the folder's lock file for its whole life. Whoever removes a folder takes the lock alone first, so a
// later run can tell an abandoned folder (a killed run's) from a live one on any host and in any PID
// namespace that shares it, without asking whether a process id is alive.
#pragma once

#include "../platform/platform.h"
#include "directories.h"

// The lock file of a folder this run has just made, held shared from now on in *lock; a failure is
// the unpack message.
bool claimNewFolder(const char16_t* folder, FolderLock* lock, Failure* failure);
// In an instance that runs from a folder: holds the folder's lock shared until the process ends. False,
// with the error number, when the folder is being removed (ERROR_LOCK_HELD) or has no lock file
// (ERROR_MISSING).
bool holdFolderWhileRunning(const char16_t* folder, uint32_t* error);
// Whether a folder holds a lock file.
bool hasFolderLock(const char16_t* folder);
// Removes a folder that carries a lock file when nobody holds its lock, taking it alone for the
// removal. True when the folder was removed.
bool removeIfAbandoned(const char16_t* folder);
// This run's own folder, at its end: gives up its own lock and removes the folder at once when no
// other instance runs from it, and else hands the removal to a process of its own that waits for the
// last one to end (where that process cannot be started, the next run removes it). A folder without a
// lock file is this run's all the same and is removed at once. Then the folders made above it go, if
// empty (Windows: not those of a folder handed over, which a new process does not know).
void removeOwnFolder(const char16_t* folder, FolderLock* ownLock, const FolderRecord* folders);
// In a process that a run started only for that (Windows): removes the folder handed over once the
// last instance has let go of it, and returns true; false in every other process.
bool removeHandedOverFolder();
// The per-run folders of killed runs beside this run's folder: those whose name begins as the spec's
// last component does up to its first placeholder, that are private folders of this user with a lock
// file and without a kept folder's marker, and whose lock nobody holds. When the spec's last component
// begins with a placeholder or has none, only this run's own folder is looked at, should it exist.
void removeAbandonedRunFolders(const char16_t* runFolder, const char16_t* spec);
