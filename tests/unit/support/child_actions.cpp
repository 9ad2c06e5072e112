// The registry of child actions and the way a test starts one.
#include "child_actions.h"

#include <cstdio>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

// Keeps the actions in a linked list that static initialisers fill before main runs. A test starts
// this program again with an action's name, and the child's main looks the name up here and runs
// it. The null start value is set before any of those initialisers, so their order across files
// does not matter.
ChildAction* actions = nullptr;

} // namespace

bool addChildAction(ChildAction* action) {
    // Links the caller's record itself, without a copy, so it must live as long as the program.
    action->next = actions;
    actions = action;
    return true;
}

bool runChildActionOfCommandLine(int argc, char** argv, int* status) {
    if (argc < 3 || strcmp(argv[1], CHILD_ACTION_OPTION) != 0)
        return false;
    for (ChildAction* action = actions; action != nullptr; action = action->next) {
        if (strcmp(action->name, argv[2]) == 0) {
            *status = action->run(argc > 3 ? argv[3] : "");
            return true;
        }
    }
    // Still counts as handled: returning false would make the child run the whole test suite.
    fprintf(stderr, "no child action named '%s'\n", argv[2]);
    *status = 125;
    return true;
}

#ifdef _WIN32

std::wstring ownTestProgram() {
    wchar_t path[MAX_PATH * 4];
    DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
    return std::wstring(path, length);
}

namespace {

std::wstring widened(const char* text) {
    std::wstring wide;
    // Going through unsigned char avoids sign extension: byte 0xE4 becomes 0x00E4, not 0xFFE4.
    for (const char* c = text; *c != '\0'; ++c)
        wide += static_cast<wchar_t>(static_cast<unsigned char>(*c));
    return wide;
}

} // namespace

std::wstring childActionCommandLine(const char* name, const char* argument) {
    return L"\"" + ownTestProgram() + L"\" " + widened(CHILD_ACTION_OPTION) + L" " + widened(name) + L" \"" +
           widened(argument) + L"\"";
}

uint32_t runChildAction(const char* name, const char* argument, wchar_t* environment) {
    std::wstring executable = ownTestProgram();
    std::wstring commandLine = childActionCommandLine(name, argument);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child = {};
    // CreateProcessW may write into the command line, hence the mutable data().
    if (!CreateProcessW(executable.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                        CREATE_UNICODE_ENVIRONMENT, environment, nullptr, &startup, &child))
        return 0xDEADu;
    WaitForSingleObject(child.hProcess, INFINITE);
    DWORD code = 0xDEADu;
    GetExitCodeProcess(child.hProcess, &code);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    return code;
}

#endif
