/* Exported beside the entry: without a .def file the linker numbers exports by name, so this comes
   first. */
__declspec(dllexport) int aaa_first(void) {
    return 1;
}
