// Runs a function on a thread of its own with a small stack and waits for it: work whose stack use
// grows with the depth of a tree shows itself there long before the main thread's stack would run out.
#pragma once

#include <cstddef>
#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

template <typename Function> void runOnSmallStack(size_t stackBytes, Function function) {
#ifdef _WIN32
    HANDLE thread = CreateThread(
        nullptr, stackBytes,
        [](void* argument) -> DWORD {
            (*static_cast<Function*>(argument))();
            return 0;
        },
        &function, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == nullptr)
        abort();
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
#else
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, stackBytes);
    pthread_t thread;
    if (pthread_create(
            &thread, &attributes,
            [](void* argument) -> void* {
                (*static_cast<Function*>(argument))();
                return nullptr;
            },
            &function) != 0)
        abort();
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
#endif
}
