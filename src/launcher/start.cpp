#include "../diagnostics/fatal.h"
#include "../paths/directories.h"
#include "../paths/environment.h"
#include "../paths/ownership.h"
#include "../paths/spec.h"
#include "../paths/text.h"
#include "../payload/blob.h"
#include "../payload/extract.h"
#include "launcher.h"

#include <cstdio>

// The process's one run; the interruption handler's thread reads it too, by the rules in run.h.
RunState run;

namespace {

// False when the full path does not fit the buffer.
bool makeTargetDirectoryAbsolute() {
    static char16_t fullPath[PATH_CAPACITY];
    uint32_t length = 0;
    if (platformFullPath(run.targetDirectory, fullPath, PATH_CAPACITY, &length) != 0 || length == 0 ||
        wideLength(fullPath) > PATH_CAPACITY - 1)
        return false;
    wideCopy(run.targetDirectory, PATH_CAPACITY, fullPath);
    return true;
}

// The folder both roles compute: a failed expansion, or one that climbs out of the folder it names,
// is reported before the path is made absolute (which would fail on an empty text, and fold "..").
// A folder whose full path does not fit is a spec that does not expand, not an abnormal end.
void computeTargetDirectory() {
    if (!expandSpec(run.targetDirectory, targetDirectorySpec, PATH_CAPACITY) ||
        hasDotComponent(run.targetDirectory) || !makeTargetDirectoryAbsolute())
        fatalBadSpec(targetDirectorySpec);
}

// Room a kept folder's sibling adds to the folder's name: "." + the longest kind + "-" + an id of
// up to 10 digits + "-" + a random value of 11 units.
constexpr uint32_t SIBLING_NAME_ROOM = 1 + 7 + 1 + 10 + 1 + 11;

// Every name of the archive must fit below the folder. When none is longer than the packer lets pass
// without a warning, which leaves the folder 255 units, the folder (a long temporary folder) is what
// does not fit: the spec's error, before anything is made. A name longer than that is the archive's
// own fault, reported as such when its path is composed. A child finds the folder that its parent
// checked this way before making it.
void checkNamesFit(uint32_t longest) {
    // No name is empty: an empty table has nothing to fit.
    if (longest == 0)
        return;
    uint64_t needed = static_cast<uint64_t>(wideLength(run.targetDirectory)) + 1 + longest + 1;
    if (buildKeepsCache)
        needed += SIBLING_NAME_ROOM;
    if (needed > PATH_CAPACITY && longest <= SAFE_NAME_UNITS)
        fatalBadSpec(targetDirectorySpec);
}

// Before anything is unpacked: an instance that could not be told from a parent by its own child,
// or that is nested too deep, starts no child at all.
void checkParentCanStart() {
    // Without its own path (Linux: no /proc) the launcher can start no child, and no child could
    // recognise it.
    if (run.ownPath.reportedLength == 0)
        fatalSystemError("Error, couldn't read the path of the running executable", run.ownPath.readError);
    if (!childCanRecognizeParent())
        fatalSystemError("Error, couldn't launch child", ERROR_NAME_TOO_LONG);
    if (inheritedNestingDepth() >= MAX_NESTING_DEPTH) {
        static char line[128];
        snprintf(line, sizeof line,
                 "Error, couldn't launch child: %d launchers are nested already (BRALIX_ONEFILE_DEPTH).",
                 static_cast<int>(MAX_NESTING_DEPTH));
        fatalMessage(line);
    }
}

// Room for the variable a kept folder's parent may set once it has unpacked (SIBLING_VARIABLE).
constexpr size_t SIBLING_ALLOWANCE = 128;

// Before anything is unpacked, with every variable the child gets but that one: a child that the
// system could not start would leave nothing to run.
void checkChildStartFits() {
    int32_t count = 0;
    char16_t** arguments = childArguments(&count);
    if (arguments == nullptr)
        abortLauncher();
    bool fits = !BRALIX_WINDOWS || childCommandLineFits(&run.childCommandLine, count, arguments);
    if (!fits ||
        !platformChildStartFits(arguments[0], count, arguments, buildKeepsCache ? SIBLING_ALLOWANCE : 0))
        fatalMessage("Error, couldn't launch child: its arguments and environment are larger than the system "
                     "passes to a program.");
}

// The folder is made new, and is this run's to remove from then on; its lock tells other runs so for
// as long as this one lives.
void makeRunFolder() {
    if (!makeTargetDirectory(&run.extraction.folders, run.targetDirectory, &run.failure))
        failRun(&run.failure);
    run.removeTargetOnExit = true;
    // A kept folder's sibling replaces the kept folder's own anchor.
    platformCloseAnchor(run.extraction.folders.anchor);
    run.extraction.folders.anchor = 0;
    PlatformError error = platformOpenAnchor(run.targetDirectory, &run.extraction.folders.anchor);
    if (error != 0)
        failRunWithSystemError(MESSAGE_UNPACK_FAILED, error);
    if (!claimNewFolder(run.targetDirectory, &run.folderLock, &run.failure))
        failRun(&run.failure);
}

// A child runs from its parent's folder only while the folder is not being removed, and keeps it for
// as long as it runs, whether or not the parent still lives. A folder without a lock file (gone, or a
// kept folder of a launcher that made none) is left to the load to judge.
void holdRunFolder() {
    uint32_t error = 0;
    if (!holdFolderWhileRunning(run.targetDirectory, &error) && error != ERROR_MISSING)
        fatalSystemError("Error, couldn't use the unpacked folder", error);
}

} // namespace

// An interruption already under way ends the process its own way; otherwise the folder, if this run
// made it, goes before the line is written.
void failRun(const Failure* failure) {
    abandonExtraction(&run.extraction);
    run.mainThreadBusy = false;
    waitIfInterrupted();
    removeTargetDirectory();
    waitIfInterrupted();
    reportFailure(failure);
}

void failRunWithSystemError(const char* message, uint32_t error) {
    failWithSystemError(&run.failure, message, error);
    failRun(&run.failure);
}

void unpackRunFolder(BlobReader reader) {
    BlobReader table = reader;
    makeRunFolder();
    ExtractOutcome outcome =
        extractFiles(&run.extraction, &reader, run.targetDirectory, run.interruptInProgress, &run.failure);
    if (outcome == EXTRACT_FAILED)
        failRun(&run.failure);
    if (outcome == EXTRACT_DONE && buildKeepsCache)
        publishCachedFolder(table);
}

int launcherMain(int argc, char16_t** argv) {
    // A process that a run started only to remove its folder later does that and nothing else.
    if (removeHandedOverFolder())
        return 0;
    // Everything that steers the launcher (its folder, identity values, parent) comes from the
    // environment, which a less trusted caller chose.
    if (platformRunsWithRaisedPrivilege())
        fatalSystemError("Error, refusing to run with more privilege than its caller", ERROR_NOT_PERMITTED);
    // The process's own file is then the loader: relaunched, it would run the first argument as a
    // program.
    if (platformStartedThroughLoader())
        fatalMessage("Error, started through the dynamic loader; run the program itself.");
    run.argc = argc;
    run.argv = argv;
    readOwnPath(&run.ownPath);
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
        holdRunFolder();
        runMainDll(mainDllPath);
    }
    // A kept folder that proves whole is run from with nothing written: its names need not be held to
    // the rules again, which the packer enforced and the table's check and the archive id cover.
    uint32_t longestName = 0;
    ArchiveTotals totals =
        buildKeepsCache ? measureFileTable(reader, &longestName) : checkFileTable(reader, &longestName);
    checkNamesFit(longestName);
    // Before the handler: a process that runs the application itself keeps its signals, and an
    // interruption does not wait for the folders of killed runs to go.
    if (buildKeepsCache) {
        prepareCachedFolder(reader, totals);
        checkFileTable(reader);
    } else {
        removeAbandonedRunFolders(run.targetDirectory, targetDirectorySpec);
    }
    // Published before anything is made, so that the child's start is known to fit first.
    publishLaunchVariables(argv, &run.ownPath);
    markDirectChild();
    checkChildStartFits();
    if (platformRegisterInterruptHandler(consoleControlHandler) != 0) {
        failWithMessage(&run.failure, "Error, failed to register signal handler.");
        failRun(&run.failure);
    }
    // Claimed before the folder is made: a handler that began earlier is seen here, and one that
    // begins later waits until the folder is either made and flagged as ours, or not made at all.
    run.mainThreadBusy = true;
    if (!run.interruptInProgress)
        unpackRunFolder(reader);
    run.mainThreadBusy = false;
    waitIfInterrupted();
    uint32_t signalNumber = 0;
    uint32_t exitCode = launchChild(&signalNumber);
    removeTargetDirectory();
    waitIfInterrupted();
    // Ends as the application ended: a shell, a service manager, a core-dump tool see the same.
    if (signalNumber != 0)
        platformEndBySignal(signalNumber);
    return static_cast<int>(exitCode);
}
