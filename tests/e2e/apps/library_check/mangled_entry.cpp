// The entry as C++ names it: not found by dlsym("bralix_onefile_entry").
int bralix_onefile_entry(int argc, const char16_t* const*, const char16_t*) {
    return argc;
}
