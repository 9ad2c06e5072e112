// The main library of an application of three parts: it links the runtime library
// (plugin_runtime.cpp), stores a value there, then loads the plug-in (plugin.cpp) from its own folder,
// as applications load plug-ins, and prints {"plugin":N} with the plug-in's answer (the stored value
// plus one), or {"error":"..."} and status 1 when the plug-in cannot be loaded. Given "--bare", it
// loads the plug-in by its bare name instead, leaving the search to the system.
#include <bralix/onefile_entry.h>

#include <cstdio>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

extern "C" void plugin_runtime_store(int value);

namespace {

typedef int (*Answer)();

int fail(const std::string& text) {
    std::string line = "{\"error\":\"";
    for (char c : text)
        line += c == '"' || c == '\\' ? ' ' : c;
    std::printf("%s\"}\n", line.c_str());
    std::fflush(stdout);
    return 1;
}

int report(Answer answer) {
    if (answer == nullptr)
        return fail("no plugin_answer");
    std::printf("{\"plugin\":%d}\n", answer());
    std::fflush(stdout);
    return 0;
}

} // namespace

// Each target's natural entry: UTF-16 on Windows, the bytes on Linux.
#ifdef _WIN32
extern "C" int bralix_onefile_entry(int argc, const wchar_t* const* argv, const wchar_t* self_path) {
    plugin_runtime_store(41);
    std::wstring path(self_path);
    path = path.substr(0, path.find_last_of(L'\\') + 1) + L"plugin.dll";
    if (argc > 1 && std::wstring(argv[1]) == L"--bare")
        path = L"plugin.dll";
    HMODULE plugin = LoadLibraryW(path.c_str());
    if (plugin == nullptr)
        return fail("LoadLibraryW failed: " + std::to_string(GetLastError()));
    return report(
        reinterpret_cast<Answer>(reinterpret_cast<void (*)()>(GetProcAddress(plugin, "plugin_answer"))));
}
#else
extern "C" int bralix_onefile_main(int argc, char** argv, const char* self_path) {
    plugin_runtime_store(41);
    std::string path(self_path);
    path = path.substr(0, path.rfind('/') + 1) + "plugin.so";
    // Searched through the main library's RUNPATH of $ORIGIN.
    if (argc > 1 && std::string(argv[1]) == "--bare")
        path = "plugin.so";
    void* plugin = dlopen(path.c_str(), RTLD_NOW);
    if (plugin == nullptr)
        return fail(dlerror());
    return report(reinterpret_cast<Answer>(dlsym(plugin, "plugin_answer")));
}
#endif
