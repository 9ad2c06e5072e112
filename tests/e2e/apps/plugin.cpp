// The plug-in of the plug-in application (plugin_host.cpp). On Linux it is built without a link to the
// runtime library: its call is bound at load time to the copy the main library brought in, which
// only a main library loaded with RTLD_GLOBAL offers. Windows requires the link (an import library).
// It imports a library of the application that nothing else does (plugin_helper.cpp), so that loading
// the plug-in loads that one too, found by the system's search.
#ifdef _WIN32
#define PLUGIN_EXPORT __declspec(dllexport)
#else
#define PLUGIN_EXPORT __attribute__((visibility("default")))
#endif

extern "C" int plugin_runtime_load();
extern "C" int plugin_helper_one();

extern "C" PLUGIN_EXPORT int plugin_answer() {
    return plugin_runtime_load() + plugin_helper_one();
}
