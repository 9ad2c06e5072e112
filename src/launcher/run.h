// The state of one run that more than one stage or thread reads. The main thread writes every field
// until the interruption handler is registered. From then on the handler's thread exchanges the
// atomic ones, and removes the folder (folderLock, extraction.folders) only once mainThreadBusy is
// clear; from the moment it begins, the main thread touches neither again (waitIfInterrupted).
#pragma once

#include "../diagnostics/fatal.h"
#include "../format/limits.h"
#include "../paths/cache.h"
#include "../paths/own_path.h"
#include "../payload/extract.h"
#include "../platform/platform.h"

#include <atomic>
#include <cstdint>

// A command line as the system's parser splits it again into the same arguments.
struct CommandLine {
    char16_t text[COMMAND_LINE_CAPACITY];
    uint32_t length;
    // While only measuring, a line that grows past the limit is noted instead of ending the process.
    bool measuring;
    bool tooLong;
};

// What a parent of a kept folder (bralix-pack --cache) does with it: unpack the first one, repair
// ours, or run beside one that is not ours.
enum KeptFolderPlan { PLAN_FIRST, PLAN_REPAIR, PLAN_BESIDE };
struct KeptFolderRun {
    char16_t folder[PATH_CAPACITY];
    KeptFolderPlan plan;
    ArchiveTotals totals;
};

struct RunState {
    // The launcher's own argument vector: written once at the start, before any other thread runs.
    int32_t argc;
    char16_t** argv;
    // Read once at the start, before any other thread runs.
    OwnPath ownPath;
    // Decided once at the start; a child never registers the handler. A child's parent, by id.
    bool isChild;
    uint32_t parentId;
    // Final before the handler is registered, never changed after.
    char16_t targetDirectory[PATH_CAPACITY];
    // Set by the main thread once this run has made the folder; the handler and the failure path
    // remove it only then.
    std::atomic<bool> removeTargetOnExit;
    // This run's shared lock on the folder it made, held until the folder is removed: as long as it
    // is held, no other run removes the folder. Released by whichever thread removes the folder.
    FolderLock folderLock;
    // A handle on the running child for the handler. A handler that ends the process takes it once,
    // leaving HANDLER_LOOKED; one that leaves the event to the application only looks. The main
    // thread publishes it only while the value is still 0, and otherwise knows that the handler has
    // looked already and missed it; once it has the child's status it leaves CHILD_COLLECTED. Each
    // handle is closed exactly once; the main thread keeps its own to wait on, query and close.
    std::atomic<ProcessHandle> handlerChildProcess;
    // Set by the handler while it decides; as long as it is set the main thread neither reports, nor
    // starts the child, nor ends the process: the handler either ends it, or (a child runs) clears
    // the flag and leaves the event to the application. Extraction stops at its next write.
    std::atomic<bool> interruptInProgress;
    // Set by the main thread while it makes the folder and writes into it, and while it starts the
    // child and hands it over; the handler waits until it is clear before it looks for the child or
    // removes the folder, so that no file is made behind its removal and no child is missed.
    std::atomic<bool> mainThreadBusy;
    // The unpacking, the main thread's while it is busy; the failure path closes its open file on that
    // thread. Its record of the folders made is what the handler removes, by the rule above.
    Extraction extraction;
    // The child's command line (Windows), the main thread's alone.
    CommandLine childCommandLine;
    // The main thread's alone.
    KeptFolderRun kept;
    // What went wrong on the main thread, reported once the run has cleaned up after it.
    Failure failure;
};

constexpr ProcessHandle HANDLER_LOOKED = ~static_cast<ProcessHandle>(0);
constexpr ProcessHandle CHILD_COLLECTED = ~static_cast<ProcessHandle>(1);

extern RunState run;
