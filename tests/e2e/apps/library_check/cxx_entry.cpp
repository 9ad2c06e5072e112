// A C++ main library: linked without -static-libstdc++ -static-libgcc, MinGW-w64 makes it import
// libstdc++-6.dll.
#include <bralix/onefile_entry.h>
#include <string>
extern "C" int bralix_onefile_entry(int argc, const BRALIX_CHAR* const* argv, const BRALIX_CHAR* self_path) {
    (void)argv;
    (void)self_path;
    return static_cast<int>(std::to_string(argc).size());
}
