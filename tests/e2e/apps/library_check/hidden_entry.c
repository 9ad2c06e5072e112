/* Without the header (and its export mark), so that -fvisibility=hidden keeps the entry out of the
   dynamic symbols, and that a variable can take the byte entry's name. */
int bralix_onefile_entry(int argc, const void* argv, const void* self_path) {
    (void)argv;
    (void)self_path;
    return argc;
}
