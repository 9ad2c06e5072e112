// The launcher's process-wide state and the operations of the launcher core: start-up and role
// decision, child launch and supervision, hand-off to the main library, interruption handling.
#pragma once

#include "../platform/platform.h"

#include <atomic>
#include <cstdint>

constexpr uint32_t PATH_CAPACITY = 4096;
constexpr uint32_t PARENT_PATH_CAPACITY = 2048;
constexpr uint32_t OWN_PATH_CAPACITY = 4097;
constexpr uint32_t COMMAND_LINE_CAPACITY = 32768;
// The system carries a command line of 32767 units with its NUL: one unit more is refused by
// CreateProcessW, or silently cut by Wine.
constexpr uint32_t COMMAND_LINE_MAX_UNITS = 32766;

// Written once by the main thread before anything reads them from another thread.
extern int32_t launcherArgc;
extern char16_t** launcherArgv;
extern bool isChild;
extern char16_t targetDirectory[PATH_CAPACITY];
// Read by the interruption handler; set only once the per-run folder is known to be ours.
extern std::atomic<bool> removeTargetOnExit;
// The child's handle while it runs; only the main thread waits on, queries and closes it.
extern std::atomic<ProcessHandle> childProcess;
// A duplicate of it for the interruption handler, taken by whichever of the two threads gets it first.
extern std::atomic<ProcessHandle> handlerChildProcess;
// Set by the interruption handler when it starts its clean-up; the main thread then never returns.
extern std::atomic<bool> interruptInProgress;

// start.cpp
int launcherMain(int argc, char16_t** argv);

// role.cpp
bool decideRole();
void resolveFinalPath(char16_t* path, uint32_t capacity);
void shortenPath(char16_t* path, uint32_t capacity);

// child.cpp
extern char16_t relaunchPath[PATH_CAPACITY];
extern char16_t childCommandLine[COMMAND_LINE_CAPACITY];
void fillRelaunchPath();
uint32_t launchChild();
void buildChildCommandLine(int32_t count, char16_t** arguments);
void appendArgument(const char16_t* argument);
void removeTargetDirectory();

// handoff.cpp
[[noreturn]] void runMainDll();

// interrupt.cpp
bool consoleControlHandler(uint32_t controlType);

// role.cpp: the own path as the role decision compares it.
const char16_t* ownNormalizedPath();
// A child reads its parent's path into PARENT_PATH_CAPACITY units: a longer own path could never be
// matched, and every child would become a parent again.
bool childCanRecognizeParent();
