// The runtime library of the plug-in application (plugin_host.cpp): the main library links it, and the
// plug-in (plugin.cpp) calls into it. Its one value shows that both see the same loaded copy.
#ifdef _WIN32
#define RUNTIME_EXPORT __declspec(dllexport)
#else
#define RUNTIME_EXPORT __attribute__((visibility("default")))
#endif

namespace {

int stored;

} // namespace

extern "C" RUNTIME_EXPORT void plugin_runtime_store(int value) {
    stored = value;
}

extern "C" RUNTIME_EXPORT int plugin_runtime_load() {
    return stored;
}
