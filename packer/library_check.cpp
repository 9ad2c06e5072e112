#include "library_check.h"

#include "error.h"
#include "text.h"

#include "files.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>

namespace fs = std::filesystem;

namespace {

constexpr const char* ENTRY = ENTRY_SYMBOL;
constexpr const char* BYTE_ENTRY = BYTE_ENTRY_SYMBOL;
constexpr const char* DEF_LINE = "`bralix_onefile_entry @1`";

// Only A to Z change, whatever the locale. Both sides of a DLL name comparison must be in this
// form.
std::string lowerAscii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// ---- the bytes ---------------------------------------------------------------------------------------

struct Bytes {
    const unsigned char* data;
    uint64_t size;
    bool startsWith(const char* magic, size_t length) const {
        return size >= length && std::memcmp(data, magic, length) == 0;
    }
};

bool isElf(const Bytes& file) {
    return file.startsWith("\x7f"
                           "ELF",
                           4);
}

bool isMz(const Bytes& file) {
    return file.startsWith("MZ", 2);
}

bool isStaticArchive(const Bytes& file) {
    return file.startsWith("!<arch>\n", 8);
}

// ---- PE: the check -----------------------------------------------------------------------------------

std::string machineName(uint16_t machine) {
    switch (machine) {
    case 0x14C:
        return "i386 (32-bit x86)";
    case 0x8664:
        return "x86-64 (AMD64)";
    case 0xAA64:
        return "ARM64";
    case 0x1C4:
        return "ARM (32-bit)";
    default:
        char text[16];
        std::snprintf(text, sizeof text, "0x%04X", machine);
        return std::string("machine ") + text;
    }
}

// Entries must be lower case, because isWindowsSystemDll lowers the name it looks up and then
// compares exactly. The order does not matter, as the search is linear. A system DLL left out here
// leads to a warning, not an error, when a library imports it.
const char* const WINDOWS_SYSTEM_DLLS[] = {
    "advapi32.dll",      "avrt.dll",        "bcrypt.dll",   "cfgmgr32.dll",       "comctl32.dll",
    "comdlg32.dll",      "crypt32.dll",     "d2d1.dll",     "d3d10.dll",          "d3d10_1.dll",
    "d3d11.dll",         "d3d12.dll",       "d3d9.dll",     "d3dcompiler_47.dll", "dbghelp.dll",
    "dinput8.dll",       "dnsapi.dll",      "dsound.dll",   "dwmapi.dll",         "dwrite.dll",
    "dxgi.dll",          "gdi32.dll",       "gdiplus.dll",  "glu32.dll",          "hid.dll",
    "imm32.dll",         "iphlpapi.dll",    "kernel32.dll", "kernelbase.dll",     "mf.dll",
    "mfplat.dll",        "mfreadwrite.dll", "mpr.dll",      "msimg32.dll",        "msvcrt.dll",
    "mswsock.dll",       "ncrypt.dll",      "netapi32.dll", "normaliz.dll",       "ntdll.dll",
    "ole32.dll",         "oleacc.dll",      "oleaut32.dll", "opengl32.dll",       "powrprof.dll",
    "propsys.dll",       "psapi.dll",       "rpcrt4.dll",   "secur32.dll",        "setupapi.dll",
    "shcore.dll",        "shell32.dll",     "shlwapi.dll",  "ucrtbase.dll",       "urlmon.dll",
    "user32.dll",        "userenv.dll",     "usp10.dll",    "uxtheme.dll",        "version.dll",
    "windowscodecs.dll", "winhttp.dll",     "wininet.dll",  "winmm.dll",          "winspool.drv",
    "wintrust.dll",      "ws2_32.dll",      "wsock32.dll",  "wtsapi32.dll",       "xinput1_4.dll",
    "xinput9_1_0.dll",
};

// MinGW-w64's own runtime DLLs: linked statically with -static-libstdc++ -static-libgcc.
bool isMingwRuntime(const std::string& lower) {
    // Takes a name already in lower case. The prefix matches the libgcc variants, such as
    // libgcc_s_seh-1.dll.
    return lower == "libstdc++-6.dll" || lower.rfind("libgcc_s_", 0) == 0 || lower == "libwinpthread-1.dll";
}

void checkWindowsEntry(const PeFacts& facts, const std::string& shown) {
    // The launcher calls ordinal 1 by number, so an export there without a name is accepted:
    // nothing shows that it is the wrong function. A different name there is an error even when
    // bralix_onefile_entry exists at another ordinal.
    if (facts.hasOrdinalOne && (!facts.ordinalOneName || *facts.ordinalOneName == ENTRY))
        return;
    if (facts.hasOrdinalOne)
        throw InputError(
            "main library " + shown + " exports " + quoteName(*facts.ordinalOneName) +
            " at ordinal 1, where the launcher calls bralix_onefile_entry: the .def file is missing (without "
            "one, exports are numbered by name); link one whose EXPORTS section holds the line " +
            DEF_LINE +
            (facts.entryOrdinal ? "" : ", and define bralix_onefile_entry (bralix/onefile_entry.h)"));
    if (facts.entryOrdinal)
        throw InputError(
            "main library " + shown + " exports bralix_onefile_entry at ordinal " +
            std::to_string(*facts.entryOrdinal) +
            ", but the launcher calls ordinal 1: link a .def file whose EXPORTS section holds the line " +
            DEF_LINE);
    throw InputError(
        "main library " + shown +
        " does not export bralix_onefile_entry at ordinal 1: define it (bralix/onefile_entry.h) and "
        "link a .def file whose EXPORTS section holds the line " +
        DEF_LINE);
}

// The DLLs the main library imports that Windows does not have and the tree does not carry.
std::vector<std::string> missingDlls(const PeFacts& facts, const std::set<std::string>& treeNames) {
    std::vector<std::string> missing;
    for (const std::string& name : facts.imports) {
        std::string lower = lowerAscii(name);
        if (!isWindowsSystemDll(name) && !treeNames.count(lower))
            missing.push_back(name);
    }
    return missing;
}

std::string listed(const std::vector<std::string>& names) {
    std::string text;
    for (size_t i = 0; i < names.size(); i++)
        text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + quoteName(names[i]);
    return text;
}

void checkWindows(const Bytes& file, const std::string& shown, const std::set<std::string>& treeNames,
                  const fs::path& appDir) {
    if (isElf(file))
        throw InputError("main library " + shown +
                         " is an ELF file (a Linux library), not a Windows DLL: build the DLL with MinGW-w64 "
                         "(x86_64-w64-mingw32-g++ -shared), or pack for --target linux");
    if (!isMz(file))
        throw InputError(
            "main library " + shown +
            " is not a Windows DLL (no PE header): build it with x86_64-w64-mingw32-g++ -shared");
    PeFacts facts;
    try {
        facts = readPe(file.data, file.size);
    } catch (const PeFormatError& error) {
        throw InputError("main library " + shown + " is not a readable Windows DLL: " + error.what());
    }
    if (facts.machine != PE_MACHINE_AMD64)
        throw InputError(
            "main library " + shown + " is built for " + machineName(facts.machine) +
            "; the Windows launcher is 64-bit x86-64: build it with x86_64-w64-mingw32-g++ -shared");
    if (facts.magic != PE_MAGIC_PE32_PLUS)
        throw InputError("main library " + shown +
                         " is not a 64-bit (PE32+) image: build it with x86_64-w64-mingw32-g++ -shared");
    if (!facts.dll)
        throw InputError("main library " + shown + " is a Windows program, not a DLL: link it with -shared");
    checkWindowsEntry(facts, shown);
    std::vector<std::string> missing = missingDlls(facts, treeNames);
    if (missing.empty())
        return;
    bool runtime = std::any_of(missing.begin(), missing.end(),
                               [](const std::string& name) { return isMingwRuntime(lowerAscii(name)); });
    warn("main library " + shown + " imports " + listed(missing) +
         (missing.size() == 1 ? ", which is" : ", which are") + " neither in " + quoteName(appDir) +
         " nor part of Windows: the application will not start where " +
         (missing.size() == 1 ? "it is" : "they are") + " missing; " +
         (runtime ? "link with -static-libstdc++ -static-libgcc (MinGW-w64's runtime), or copy " : "copy ") +
         (missing.size() == 1 ? "the DLL" : "the DLLs") + " into the folder");
}

// ---- ELF: the check ------------------------------------------------------------------------------------

// The dynamic loader's standard folders on Debian, Ubuntu, Fedora and their kin, without
// /usr/local/lib, where libraries installed by hand go: a library found in one of them is taken as
// the system's, though a user's machine may lack one the packing machine has (the warning is for
// the application's own libraries, left out of the folder).
const char* const STANDARD_LIBRARY_FOLDERS[] = {
    "/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib64", "/usr/lib64", "/lib", "/usr/lib"};

// glibc's libraries and its dynamic loader: on every glibc system, wherever it keeps them.
const char* const GLIBC_SONAMES[] = {
    "ld-linux-x86-64.so.2",
    "libBrokenLocale.so.1",
    "libanl.so.1",
    "libc.so.6",
    "libc_malloc_debug.so.0",
    "libdl.so.2",
    "libm.so.6",
    "libmvec.so.1",
    "libnsl.so.1",
    "libnss_compat.so.2",
    "libnss_dns.so.2",
    "libnss_files.so.2",
    "libnss_hesiod.so.2",
    "libpthread.so.0",
    "libresolv.so.2",
    "librt.so.1",
    "libthread_db.so.1",
    "libutil.so.1",
    "linux-vdso.so.1",
};

bool inStandardFolder(const std::string& soname) {
    // A name with a slash is a path that the loader opens as it stands, without searching folders.
    if (soname.find('/') != std::string::npos)
        return false;
    for (const char* folder : STANDARD_LIBRARY_FOLDERS) {
        std::error_code error;
        // is_regular_file follows links, which is needed because a soname is often a link to the
        // versioned file. An error, such as a missing folder, counts as not found.
        if (fs::is_regular_file(fs::path(folder) / soname, error))
            return true;
    }
    return false;
}

std::string elfMachineName(unsigned machine) {
    switch (machine) {
    case ELF_MACHINE_I386:
        return "i386 (32-bit x86)";
    case ELF_MACHINE_X86_64:
        return "x86-64";
    case 183:
        return "AArch64 (ARM64)";
    case 40:
        return "ARM (32-bit)";
    case 243:
        return "RISC-V";
    case 21:
        return "PowerPC 64";
    case 22:
        return "s390";
    default:
        return "machine " + std::to_string(machine);
    }
}

const char* symbolKind(unsigned type) {
    switch (type) {
    case ELF_SYMBOL_OBJECT:
        return "a variable";
    case ELF_SYMBOL_TLS:
        return "a thread-local variable";
    case ELF_SYMBOL_NOTYPE:
        return "a symbol without a type";
    default:
        return "a symbol that is not a function";
    }
}

void checkLinuxEntry(const ElfFacts& facts, const std::string& shown) {
    // The launcher asks dlsym for bralix_onefile_main first, then bralix_onefile_entry.
    const std::optional<ElfEntrySymbol>& picked =
        facts.byteEntry && facts.byteEntry->defined ? facts.byteEntry : facts.entry;
    const char* pickedName = &picked == &facts.byteEntry ? BYTE_ENTRY : ENTRY;
    if (picked && picked->defined) {
        if (!picked->function)
            throw InputError(
                "main library " + shown + " exports " + pickedName + " as " + symbolKind(picked->type) +
                ": the launcher calls it, so it must be the entry function (bralix/onefile_entry.h)");
        return;
    }
    std::string hint;
    if (facts.byteEntry || facts.entry)
        hint = ": it only refers to " + std::string(facts.byteEntry ? BYTE_ENTRY : ENTRY) +
               " (an undefined symbol); define the entry in "
               "this library (bralix/onefile_entry.h)";
    else if (!facts.mangled.empty())
        hint = ": it exports the C++ name " + quoteName(facts.mangled) +
               "; declare the entry extern \"C\" (include bralix/onefile_entry.h)";
    else if (!facts.hidden.empty())
        hint = ": it defines " + facts.hidden +
               " but does not export it (hidden visibility); mark it BRALIX_ONEFILE_EXPORT "
               "(bralix/onefile_entry.h)";
    else
        hint = ": define one of them (bralix/onefile_entry.h), exported by name";
    throw InputError("main library " + shown +
                     " exports neither bralix_onefile_main nor bralix_onefile_entry" + hint);
}

// '/'-separated relative paths, the same on either host (std::filesystem would write '\\' on Windows).
std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = std::min(path.find('/', start), path.size());
        std::string part = path.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".")
            continue;
        if (part == ".." && !parts.empty() && parts.back() != "..")
            parts.pop_back();
        else
            parts.push_back(part);
    }
    return parts;
}

std::string joined(const std::vector<std::string>& parts, size_t from = 0) {
    std::string text;
    for (size_t i = from; i < parts.size(); i++)
        text += (text.empty() ? "" : "/") + parts[i];
    return text;
}

// "." for the top, else the path without "." and folder/.. steps.
std::string normalSlashPath(const std::string& path) {
    std::string text = joined(components(path));
    return text.empty() ? "." : text;
}

std::string parentOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The way from one folder of the tree to another, "." when they are the same.
std::string relativeSlashPath(const std::string& to, const std::string& from) {
    std::vector<std::string> target = components(to), origin = components(from);
    size_t common = 0;
    while (common < target.size() && common < origin.size() && target[common] == origin[common])
        common++;
    std::vector<std::string> way(origin.size() - common, "..");
    way.insert(way.end(), target.begin() + static_cast<std::ptrdiff_t>(common), target.end());
    std::string text = joined(way);
    return text.empty() ? "." : text;
}

// The archive name of a file as a '/'-separated relative path.
std::string relativeName(const PackEntry& entry) {
    // Archive names separate components with backslashes; with slashes, fs::path splits them on
    // Linux.
    std::u16string name = entry.name;
    std::replace(name.begin(), name.end(), u'\\', u'/');
    return toUtf8(name);
}

// Libraries the application carries that the loader will not find: it looks in the per-run folder only
// through $ORIGIN in the main library's search path, and where that leads is known from the tree.
void checkLinuxSearchPath(const ElfFacts& facts, const std::string& shown, const PackTree& tree) {
    std::string mainFolder = parentOf(relativeName(tree.entries.front()));
    const std::optional<std::string>& searchPath = facts.runpath ? facts.runpath : facts.rpath;
    std::vector<std::string> reached = originFolders(searchPath.value_or(""), mainFolder);
    for (const std::string& soname : facts.needed) {
        if (soname.find('/') != std::string::npos || isGlibcLibrary(soname))
            continue;
        std::vector<std::string> carried;
        bool found = false;
        for (const PackEntry& entry : tree.entries) {
            std::string name = relativeName(entry);
            if (baseOf(name) != soname)
                continue;
            carried.push_back(name);
            std::string folder = parentOf(name);
            found |= std::find(reached.begin(), reached.end(), folder) != reached.end();
        }
        if (found || carried.empty())
            continue;
        std::string relative = relativeSlashPath(parentOf(carried.front()), mainFolder);
        std::string origin = relative == "." ? "$ORIGIN" : "$ORIGIN/" + relative;
        std::string searched = facts.runpath
                                   ? "its RUNPATH " + quoteName(*facts.runpath) + " does not lead there"
                               : facts.rpath ? "its RPATH " + quoteName(*facts.rpath) + " does not lead there"
                                             : std::string("it has no RUNPATH");
        warn("main library " + shown + " needs " + quoteName(soname) + ", which the application carries as " +
             quoteName(carried.front()) + ", but " + searched +
             ", so the loader will not find it at run time: link the main library with -Wl,-rpath,'" +
             origin + "'");
    }
}

void checkLinux(const Bytes& file, const std::string& shown, const std::set<std::string>& treeNames,
                const fs::path& appDir, const PackTree& tree, const SystemLibraryTest& systemHas) {
    if (isMz(file))
        throw InputError(
            "main library " + shown +
            " is a Windows (PE) file, not a Linux shared library: build it with g++ -shared -fPIC, "
            "or pack for --target windows");
    if (isStaticArchive(file))
        throw InputError(
            "main library " + shown +
            " is a static library (an ar archive), not a shared library: link it with g++ -shared");
    if (!isElf(file))
        throw InputError("main library " + shown +
                         " is not a shared library (no ELF header): build it with g++ -shared -fPIC");
    ElfFacts facts;
    try {
        facts = readElf(file.data, file.size);
    } catch (const ElfFormatError& error) {
        throw InputError("main library " + shown + " is not a readable ELF file: " + error.what());
    }
    if (facts.machine != ELF_MACHINE_X86_64)
        throw InputError(
            "main library " + shown + " is built for " + elfMachineName(facts.machine) +
            "; the Linux launcher is 64-bit x86-64: build it for x86-64 (g++ -shared -fPIC, no -m32)");
    if (!facts.is64)
        throw InputError("main library " + shown +
                         " is a 32-bit ELF file (the x32 ABI); the Linux launcher is 64-bit x86-64: build it "
                         "without -mx32");
    if (facts.type == ELF_TYPE_RELOCATABLE)
        throw InputError("main library " + shown +
                         " is an object file, not a shared library: link it with -shared");
    if (facts.type != ELF_TYPE_SHARED)
        throw InputError("main library " + shown +
                         " is a program, not a shared library: link it with -shared -fPIC");

    if (facts.pie)
        throw InputError(
            "main library " + shown +
            " is a program (a position-independent executable), not a shared library: link it with "
            "-shared -fPIC");
    if (!facts.hasDynamicSymbols)
        throw InputError(
            "main library " + shown +
            " has no dynamic symbol table (or no section headers), so its entry cannot be found: "
            "link it with -shared -fPIC");
    checkLinuxEntry(facts, shown);
    checkLinuxSearchPath(facts, shown, tree);

    std::vector<std::string> missing;
    for (const std::string& soname : facts.needed) {
        std::string base = baseOf(soname);
        if (!isGlibcLibrary(soname) && !treeNames.count(base) && !systemHas(soname))
            missing.push_back(soname);
    }
    if (missing.empty())
        return;
    warn("main library " + shown + " needs " + listed(missing) +
         (missing.size() == 1 ? ", which is" : ", which are") + " neither in " + quoteName(appDir) +
         " nor a system library: the application will not start where " +
         (missing.size() == 1 ? "it is" : "they are") + " missing; copy " +
         (missing.size() == 1 ? "it" : "them") +
         " into the folder and link the main library with -Wl,-rpath,'$ORIGIN'");
}

} // namespace

bool isWindowsSystemDll(const std::string& name) {
    std::string lower = lowerAscii(name);
    // API sets: names the loader resolves to system DLLs, never files of their own.
    if (lower.rfind("api-ms-win-", 0) == 0 || lower.rfind("ext-ms-", 0) == 0)
        return true;
    return std::find(std::begin(WINDOWS_SYSTEM_DLLS), std::end(WINDOWS_SYSTEM_DLLS), lower) !=
           std::end(WINDOWS_SYSTEM_DLLS);
}

std::vector<std::string> originFolders(const std::string& searchPath, const std::string& mainFolder) {
    std::vector<std::string> folders;
    size_t start = 0;
    while (start <= searchPath.size()) {
        size_t end = std::min(searchPath.find(':', start), searchPath.size());
        std::string entry = searchPath.substr(start, end - start);
        start = end + 1;
        std::string rest;
        if (entry.rfind("$ORIGIN", 0) == 0)
            rest = entry.substr(7);
        else if (entry.rfind("${ORIGIN}", 0) == 0)
            rest = entry.substr(9);
        else
            continue;
        if (!rest.empty() && rest[0] != '/')
            continue; // "$ORIGINAL": another token
        std::string text = normalSlashPath((mainFolder.empty() ? "." : mainFolder) + "/." + rest);
        // Above the application folder lies outside the per-run folder.
        if (text == ".." || text.rfind("../", 0) == 0)
            continue;
        folders.push_back(text == "." ? "" : text);
    }
    return folders;
}

bool isGlibcLibrary(const std::string& soname) {
    // Compares the whole soname, so a path such as /lib64/libc.so.6 does not match.
    return std::find(std::begin(GLIBC_SONAMES), std::end(GLIBC_SONAMES), soname) != std::end(GLIBC_SONAMES);
}

void checkMainLibraryBytes(const unsigned char* data, uint64_t size, const PackTree& tree,
                           const fs::path& appDir, Target target, const SystemLibraryTest& systemHas) {
    const PackEntry& main = tree.entries.front();
    std::string shown = quoteName(main.source);
    // A library is in the application when a file of its name is anywhere in the tree (on Windows in
    // any letter case): the launcher's folder is on Windows' search path, and Linux finds it through
    // the RUNPATH the hint asks for.
    std::set<std::string> treeNames;
    for (const PackEntry& entry : tree.entries) {
        std::string name = utf8Of(entry.source.filename());
        treeNames.insert(target == Target::Windows ? lowerAscii(name) : name);
    }
    Bytes file{data, size};
    if (target == Target::Windows)
        checkWindows(file, shown, treeNames, appDir);
    else
        checkLinux(file, shown, treeNames, appDir, tree, systemHas);
}

void checkMainLibrary(const PackTree& tree, const fs::path& appDir, Target target) {
    const fs::path& source = tree.entries.front().source;
    std::unique_ptr<MappedFile> file;
    try {
        file.reset(new MappedFile(source));
    } catch (const ReadFailure& failure) {
        throw InputError("cannot read main library " + quoteName(source) + ": " +
                         (failure.notRegular ? std::string("not a regular file") : failure.reason));
    }
    checkMainLibraryBytes(file->data, file->size, tree, appDir, target, inStandardFolder);
}
