#include "../diagnostics/fatal.h"
#include "../paths/directories.h"
#include "../paths/environment.h"
#include "../paths/spec.h"
#include "../paths/text.h"
#include "../payload/blob.h"
#include "../payload/extract.h"
#include "launcher.h"

RunState run;

namespace {

void makeTargetDirectoryAbsolute() {
    static char16_t fullPath[PATH_CAPACITY];
    uint32_t length = platformFullPath(run.targetDirectory, fullPath, PATH_CAPACITY);
    if (length == 0 || length > PATH_CAPACITY - 1 || wideLength(fullPath) > PATH_CAPACITY - 1)
        abortLauncher();
    wideCopy(run.targetDirectory, PATH_CAPACITY, fullPath);
}

// The folder both roles compute: a failed expansion, or one that climbs out of the folder it names,
// is reported before the path is made absolute (which would fail on an empty text, and fold "..").
void computeTargetDirectory() {
    if (!expandSpec(run.targetDirectory, targetDirectorySpec, PATH_CAPACITY) ||
        hasDotComponent(run.targetDirectory))
        fatalBadSpec(targetDirectorySpec);
    makeTargetDirectoryAbsolute();
}

// Before anything is unpacked: an instance that could not be told from a parent by its own child,
// or that is nested too deep, starts no child at all.
void checkParentCanStart() {
    if (!childCanRecognizeParent())
        fatalSystemError("Error, couldn't launch child", ERROR_NAME_TOO_LONG);
    if (inheritedNestingDepth() >= MAX_NESTING_DEPTH)
        fatalSystemError("Error, couldn't launch child", ERROR_TOO_MANY_NESTED);
}

// The folder is made new, and is this run's to remove from then on.
void makeRunFolder() {
    makeTargetDirectory(run.targetDirectory);
    run.removeTargetOnExit = true;
    uint32_t error = 0;
    if (!platformAnchorFolder(run.targetDirectory, &error))
        fatalSystemError(MESSAGE_UNPACK_FAILED, error);
}

} // namespace

// An interruption already under way ends the process its own way; otherwise the folder, if this run
// made it, goes.
void cleanUpAfterFailure() {
    abandonExtraction();
    run.mainThreadBusy = false;
    waitIfInterrupted();
    removeTargetDirectory();
    waitIfInterrupted();
}

int launcherMain(int argc, char16_t** argv) {
    // Everything that steers the launcher (its folder, identity values, parent) comes from the
    // environment, which a less trusted caller chose.
    if (platformRunsWithRaisedPrivilege())
        fatalSystemError("Error, refusing to run with more privilege than its caller", ERROR_NOT_PERMITTED);
    run.argc = argc;
    run.argv = argv;
    platformRemoveCurrentDirectoryFromSearch();
    run.isChild = decideRole();
    // Before anything else of the child's: the terminal's keys are the application's from now on.
    if (run.isChild)
        platformTakeTerminal(run.parentId);
    if (!run.isChild) {
        checkParentCanStart();
        prepareParentEnvironment(inheritedNestingDepth() + 1);
    }
    computeTargetDirectory();
    BlobReader reader = openAttachedBlob();
    if (run.isChild) {
        if (buildKeepsCache)
            addSiblingSuffix();
        char16_t mainDllPath[PATH_CAPACITY];
        firstEntryPath(reader, run.targetDirectory, mainDllPath);
        // A parent killed outright (SIGKILL, the OOM killer, a job's hard time-out) takes its
        // application with it.
        platformTieToParent(run.parentId);
        runMainDll(mainDllPath);
    }
    ArchiveTotals totals = checkFileTable(reader);
    // Before the handler: a process that runs the application itself keeps its signals.
    if (buildKeepsCache)
        prepareCachedFolder(reader, totals);
    setFatalCleanup(cleanUpAfterFailure);
    if (!platformRegisterInterruptHandler(consoleControlHandler))
        fatalError("Error, failed to register signal handler.");
    // Claimed before the folder is made: a handler that began earlier is seen here, and one that
    // begins later waits until the folder is either made and flagged as ours, or not made at all.
    run.mainThreadBusy = true;
    if (!run.interruptInProgress) {
        BlobReader table = reader;
        makeRunFolder();
        if (extractFiles(&reader, run.targetDirectory, run.interruptInProgress) && buildKeepsCache)
            publishCachedFolder(table);
    }
    run.mainThreadBusy = false;
    waitIfInterrupted();
    publishLaunchVariables(argv);
    uint32_t signalNumber = 0;
    uint32_t exitCode = launchChild(&signalNumber);
    removeTargetDirectory();
    waitIfInterrupted();
    // Ends as the application ended: a shell, a service manager, a core-dump tool see the same.
    if (signalNumber != 0)
        platformEndBySignal(signalNumber);
    return static_cast<int>(exitCode);
}
