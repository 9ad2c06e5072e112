/* A main library's entry, as the header declares it. */
#include <bralix/onefile_entry.h>
int bralix_onefile_entry(int argc, const BRALIX_CHAR* const* argv, const BRALIX_CHAR* self_path) {
    (void)argv;
    (void)self_path;
    return argc;
}
