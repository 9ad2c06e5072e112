// The smallest main library the packer takes: it exports the entry and does nothing else. The
// packer's own tests pack it wherever the contents of the main library do not matter.
#include <bralix/onefile_entry.h>

extern "C" int bralix_onefile_entry(int argc, const BRALIX_CHAR* const*, const BRALIX_CHAR*) {
    return argc == 0;
}
