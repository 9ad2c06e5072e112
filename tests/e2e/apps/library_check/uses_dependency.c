/* A main library that needs dependency.c's library. */
#include <bralix/onefile_entry.h>
int dependency_value(void);
int bralix_onefile_entry(int argc, const BRALIX_CHAR* const* argv, const BRALIX_CHAR* self_path) {
    (void)argv;
    (void)self_path;
    return argc + dependency_value();
}
