// A library of the plug-in application that only the plug-in (plugin.cpp) imports: the main library
// does not, so it is first loaded when the plug-in is, through the plug-in's own imports.
#ifdef _WIN32
#define SECOND_LIBRARY_EXPORT __declspec(dllexport)
#else
#define SECOND_LIBRARY_EXPORT __attribute__((visibility("default")))
#endif

extern "C" SECOND_LIBRARY_EXPORT int plugin_helper_one() {
    return 1;
}
