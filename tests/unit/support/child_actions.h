// Some tests need a second process: they start this test program again to act out a child action,
// which main runs instead of the tests. An action is therefore never a test of its own, and no test
// passes because it was not started as a child.
#pragma once

#include <cstdint>
#include <string>

typedef int (*ChildActionFunction)(const char* argument);

struct ChildAction {
    const char* name;
    ChildActionFunction run;
    ChildAction* next;
};

bool addChildAction(ChildAction* action);

// Defines an action by NAME; its body gets the argument the test gave and returns the exit status.
#define CHILD_ACTION(NAME)                                                                                   \
    static int childAction_##NAME(const char* argument);                                                     \
    static ChildAction childActionRecord_##NAME = {#NAME, childAction_##NAME, nullptr};                      \
    [[maybe_unused]] static const bool childActionAdded_##NAME = addChildAction(&childActionRecord_##NAME);  \
    static int childAction_##NAME([[maybe_unused]] const char* argument)

// argv[1] of a program started to act out argv[2] with argv[3].
constexpr char CHILD_ACTION_OPTION[] = "--bralix-child-action";

// What main does with a command line that names an action: true and the action's status in *status;
// false when the command line names none, and the tests run.
bool runChildActionOfCommandLine(int argc, char** argv, int* status);

#ifdef _WIN32
// This test program's own path.
std::wstring ownTestProgram();
// The command line that starts this test program to act out NAME with ARGUMENT.
std::wstring childActionCommandLine(const char* name, const char* argument);
// Starts the action with the environment block given (nullptr: this process's own), waits for it
// and returns its exit code, or 0xDEADu when it could not be started.
uint32_t runChildAction(const char* name, const char* argument, wchar_t* environment);
#endif
