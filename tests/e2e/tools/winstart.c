/* Runs the rest of its own command line as a program, with the standard handles handed on, waits for
   it and prints its exit code as an unsigned 32-bit decimal number. Wine reports only 8 bits of an exit
   status to a Unix shell; this shows all 32. Exit status: 0 when the code was printed, 1 on a usage
   error, 2 when the program could not be started or waited for.

     winstart [--terminate-after=MS | --break-after=MS] PROGRAM [ARGUMENT...]
         ends the program with TerminateProcess (code 99) after MS milliseconds, or starts it in a
         process group of its own and sends that group Ctrl+Break after MS milliseconds
     winstart --ctrl-c-on=PATH PROGRAM [ARGUMENT...]
         runs the program on a console of winstart's own, as a shell's command would run, and types
         Ctrl+C at that console once PATH exists (winstart itself ignores it)
     winstart --own-id=NAME PROGRAM [ARGUMENT...]
         starts the program with the variable NAME holding the program's own process id: ids are not
         known before a process exists, so it starts the program suspended, with the id it expects
         next, until the guess is right (a wrong start is ended before it runs)
     winstart --alive PID
         prints "alive" or "gone" for a process id */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

/* The text after the first argument, split off by the rules the system uses for a program name: up
   to the closing quote when it starts with one, else up to the first blank. */
static wchar_t* skipFirstArgument(wchar_t* commandLine) {
    wchar_t* cursor = commandLine;
    if (*cursor == L'"') {
        ++cursor;
        while (*cursor != L'\0' && *cursor != L'"')
            ++cursor;
        if (*cursor == L'"')
            ++cursor;
    } else {
        while (*cursor != L'\0' && *cursor != L' ' && *cursor != L'\t')
            ++cursor;
    }
    while (*cursor == L' ' || *cursor == L'\t')
        ++cursor;
    return cursor;
}

static int printAlive(const wchar_t* text) {
    DWORD id = wcstoul(text, NULL, 10);
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, id);
    BOOL alive = process != NULL && WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    if (process != NULL)
        CloseHandle(process);
    puts(alive ? "alive" : "gone");
    return 0;
}

static BOOL hasOption(const wchar_t* commandLine, const wchar_t* option) {
    return wcsncmp(commandLine, option, wcslen(option)) == 0;
}

int main(void) {
    wchar_t* commandLine = skipFirstArgument(GetCommandLineW());
    if (hasOption(commandLine, L"--alive "))
        return printAlive(skipFirstArgument(commandLine));
    DWORD terminateAfter = INFINITE;
    DWORD breakAfter = INFINITE;
    wchar_t ownId[64] = L"";
    wchar_t ctrlCTrigger[MAX_PATH] = L"";
    if (hasOption(commandLine, L"--terminate-after=")) {
        terminateAfter = wcstoul(commandLine + wcslen(L"--terminate-after="), NULL, 10);
        commandLine = skipFirstArgument(commandLine);
    } else if (hasOption(commandLine, L"--break-after=")) {
        breakAfter = wcstoul(commandLine + wcslen(L"--break-after="), NULL, 10);
        commandLine = skipFirstArgument(commandLine);
    } else if (hasOption(commandLine, L"--ctrl-c-on=")) {
        const wchar_t* path = commandLine + wcslen(L"--ctrl-c-on=");
        size_t length = wcscspn(path, L" \t");
        if (length >= MAX_PATH)
            return 1;
        wcsncpy(ctrlCTrigger, path, length);
        ctrlCTrigger[length] = L'\0';
        commandLine = skipFirstArgument(commandLine);
    } else if (hasOption(commandLine, L"--own-id=")) {
        const wchar_t* name = commandLine + wcslen(L"--own-id=");
        size_t length = wcscspn(name, L" \t");
        if (length >= sizeof ownId / sizeof ownId[0])
            return 1;
        wcsncpy(ownId, name, length);
        ownId[length] = L'\0';
        commandLine = skipFirstArgument(commandLine);
    }
    if (*commandLine == L'\0') {
        fputs("usage: winstart PROGRAM [ARGUMENT...]\n", stderr);
        return 1;
    }
    STARTUPINFOW startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    /* Wine gives a program started from the Unix side no console, so no control event could reach
       it: it runs on a console of our own, with the standard handles kept as they were. Wine delivers
       Ctrl+C sent to every process of that console; Ctrl+Break and events for one group it refuses. */
    if (*ctrlCTrigger != L'\0') {
        FreeConsole();
        if (!AllocConsole()) {
            fprintf(stderr, "winstart: cannot make a console (error %lu)\n", GetLastError());
            return 2;
        }
        SetStdHandle(STD_INPUT_HANDLE, startup.hStdInput);
        SetStdHandle(STD_OUTPUT_HANDLE, startup.hStdOutput);
        SetStdHandle(STD_ERROR_HANDLE, startup.hStdError);
    }
    PROCESS_INFORMATION started;
    DWORD flags = breakAfter != INFINITE ? CREATE_NEW_PROCESS_GROUP : 0;
    DWORD guess = 0, previous = 0;
    for (int attempt = 0;; ++attempt) {
        if (*ownId != L'\0') {
            wchar_t value[16];
            swprintf(value, 16, L"%lu", (unsigned long)guess);
            SetEnvironmentVariableW(ownId, value);
        }
        DWORD suspended = *ownId != L'\0' ? CREATE_SUSPENDED : 0;
        if (!CreateProcessW(NULL, commandLine, NULL, NULL, TRUE, flags | suspended, NULL, NULL, &startup,
                            &started)) {
            fprintf(stderr, "winstart: cannot start %ls (error %lu)\n", commandLine, GetLastError());
            return 2;
        }
        if (*ownId == L'\0' || started.dwProcessId == guess)
            break;
        TerminateProcess(started.hProcess, 98);
        WaitForSingleObject(started.hProcess, INFINITE);
        CloseHandle(started.hThread);
        CloseHandle(started.hProcess);
        if (attempt == 100) {
            fprintf(stderr, "winstart: the program never got the id it was given\n");
            return 2;
        }
        /* Ids are handed out in order: the next start is expected as far beyond this one as this
           one was beyond the one before. */
        DWORD step = previous != 0 && started.dwProcessId > previous ? started.dwProcessId - previous : 4;
        previous = started.dwProcessId;
        guess = started.dwProcessId + step;
    }
    if (*ownId != L'\0') {
        fprintf(stderr, "winstart: own id %lu\n", (unsigned long)started.dwProcessId);
        fflush(stderr);
        ResumeThread(started.hThread);
    }
    CloseHandle(started.hThread);
    if (terminateAfter != INFINITE && WaitForSingleObject(started.hProcess, terminateAfter) == WAIT_TIMEOUT)
        TerminateProcess(started.hProcess, 99);
    if (breakAfter != INFINITE && WaitForSingleObject(started.hProcess, breakAfter) == WAIT_TIMEOUT &&
        !GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, started.dwProcessId))
        fprintf(stderr, "winstart: cannot send Ctrl+Break (error %lu)\n", GetLastError());
    if (*ctrlCTrigger != L'\0') {
        /* Only now: a child inherits the choice to ignore Ctrl+C. */
        SetConsoleCtrlHandler(NULL, TRUE);
        while (GetFileAttributesW(ctrlCTrigger) == INVALID_FILE_ATTRIBUTES &&
               WaitForSingleObject(started.hProcess, 10) == WAIT_TIMEOUT) {
        }
        if (WaitForSingleObject(started.hProcess, 0) == WAIT_TIMEOUT &&
            !GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0))
            fprintf(stderr, "winstart: cannot send Ctrl+C (error %lu)\n", GetLastError());
    }
    DWORD code = 0;
    if (WaitForSingleObject(started.hProcess, INFINITE) != WAIT_OBJECT_0 ||
        !GetExitCodeProcess(started.hProcess, &code)) {
        fprintf(stderr, "winstart: cannot wait for %ls (error %lu)\n", commandLine, GetLastError());
        return 2;
    }
    CloseHandle(started.hProcess);
    /* Flushed before the exit so that the number follows everything the program printed. */
    printf("%lu\n", (unsigned long)code);
    fflush(stdout);
    return 0;
}
