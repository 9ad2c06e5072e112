// The operations of the launcher core: the run's sequence, role decision, child launch and
// supervision, hand-off to the main library, interruption handling.
#pragma once

#include "../paths/cache.h"
#include "../payload/blob.h"
#include "run.h"

// start.cpp: the whole run, in order.
int launcherMain(int argc, char16_t** argv);
// The parent's unpacking once its handler is registered, the main thread busy: makes the folder, fills
// it from the archive (whose table has passed checkFileTable) and publishes a kept one. A stop leaves
// the folder to the handler; any failure goes through failRun.
void unpackRunFolder(BlobReader reader);

// role.cpp
bool decideRole();
// A child reads its parent's path into PARENT_PATH_CAPACITY units: a longer own path could never be
// matched, and every child would become a parent again.
bool childCanRecognizeParent();
// Parent instances started one inside another; a parent this deep starts no more.
constexpr int32_t MAX_NESTING_DEPTH = 16;
// The depth this parent inherited (0 for the first one); published one higher for what it starts.
int32_t inheritedNestingDepth();

// child.cpp
// The child's exit status, or 128 + the signal it died of, stored in *signalNumber (0: it exited).
uint32_t launchChild(uint32_t* signalNumber);
// The arguments quoted so that the system's parser gives them back as they are; the process ends when
// the line grows past what the system carries.
void buildChildCommandLine(CommandLine* line, int32_t count, char16_t* const* arguments);
// Whether the line buildChildCommandLine makes of these arguments stays within what the system carries.
bool childCommandLineFits(CommandLine* line, int32_t count, char16_t* const* arguments);
// The argument vector the child gets: the process's own, its first element the executable's path as
// the system reports it (the only one when the process was started with none); nullptr when the
// system gives none.
char16_t** childArguments(int32_t* count);
void appendArgument(CommandLine* line, const char16_t* argument);
// Removes the per-run folder and the folders this run made for it, once it is ours.
void removeTargetDirectory();
// Once the handler has begun, the main thread only waits for it to end the process.
void waitIfInterrupted();
// The end of every failure the parent meets once it has registered the handler: it waits for an
// interruption under way (which ends the process its own way), else removes the folder if it made it,
// and only then reports the failure.
[[noreturn]] void failRun(const Failure* failure);
[[noreturn]] void failRunWithSystemError(const char* message, uint32_t error);

// cache.cpp: a launcher that keeps its folder (bralix-pack --cache). run.targetDirectory holds the
// kept folder's path when the parent prepares: a folder that proves ours and whole is run from at once
// (no return); otherwise run.targetDirectory becomes the sibling to unpack into, which
// publishCachedFolder then puts in the folder's place or hands to the child as a per-run folder.
void prepareCachedFolder(BlobReader reader, ArchiveTotals totals);
// A failure goes through failRun.
void publishCachedFolder(BlobReader reader);
[[noreturn]] void runFromCacheFolder(BlobReader reader);
// In a child: the sibling its parent runs from, when it named one.
void addSiblingSuffix();

// handoff.cpp
[[noreturn]] void runMainDll(const char16_t* mainDllPath);

// interrupt.cpp
bool consoleControlHandler(uint32_t controlType);
