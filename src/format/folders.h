// Names the launcher gives to files of its own inside the folders it makes. The application sees
// them: they sit beside its files.
#pragma once

// Every folder a run makes holds this file; whoever runs from the folder holds a lock on it, and a
// folder is removed only by whoever can take that lock alone. A folder without it is never removed
// by another run.
constexpr char16_t FOLDER_LOCK_NAME[] = u".bralix-lock";
// Its name until it is held: no other run ever finds the lock file unheld in a live run's folder.
constexpr char16_t FOLDER_LOCK_NEW_NAME[] = u".bralix-lock-new";
