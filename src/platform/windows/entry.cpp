#include "../platform.h"

// The runtime expands wildcards in the arguments before wmain sees them.
extern "C" {
int _dowildcard = -1;
}

// wmain's vector (-municode) is UTF-16 already, and wchar_t is 16 bits wide here.
char16_t** platformProgramArguments(int argc, wchar_t** argv, int32_t* count) {
    *count = argc;
    return reinterpret_cast<char16_t**>(argv);
}
