// A stand-in for every library of the plug-in application, planted where the application must never
// load from (beside the launcher, the current directory): each of its answers gives it away.
#ifdef _WIN32
#define DECOY_EXPORT __declspec(dllexport)
#else
#define DECOY_EXPORT __attribute__((visibility("default")))
#endif

extern "C" DECOY_EXPORT int plugin_answer() {
    return 1000;
}

extern "C" DECOY_EXPORT int plugin_helper_one() {
    return 1000;
}

extern "C" DECOY_EXPORT void plugin_runtime_store(int) {}

extern "C" DECOY_EXPORT int plugin_runtime_load() {
    return 1000;
}
