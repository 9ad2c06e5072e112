/*
 * Checks the application's main library before it is packed: its format, its machine, the entry
 * the launcher calls and the libraries it needs. checkMainLibrary collects the tree's file names,
 * maps the library and hands over to checkWindows or checkLinux. Each first gathers facts, by
 * bounds-checked reads of the PE headers (readPe) or through libelf (readSymbols, readDynamic),
 * and then judges them. What makes the library unusable is thrown as an InputError with advice in
 * the message; a needed library that seems absent is only a warning. The facts hold copied
 * strings, so they do not depend on the mapping.
 */
#include "library_check.h"

#include "error.h"
#include "text.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gelf.h>
#include <set>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr const char* ENTRY = "bralix_onefile_entry";     // both targets; Windows: at ordinal 1
constexpr const char* BYTE_ENTRY = "bralix_onefile_main"; // Linux; taken first when both are there
constexpr const char* DEF_LINE = "`bralix_onefile_entry @1`";

// Only A to Z change, whatever the locale. Both sides of a DLL name comparison must be in this
// form.
std::string lowerAscii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// ---- the file ----------------------------------------------------------------------------------------

// The main library, open and mapped read-only for the length of the check.
class MappedFile {
  public:
    explicit MappedFile(const fs::path& path) : path_(path) {
        fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0)
            throw InputError("cannot read main library " + quoteName(path) + ": " + std::strerror(errno));
        struct stat info {};
        if (fstat(fd_, &info) != 0)
            throw InputError("cannot read main library " + quoteName(path) + ": " + std::strerror(errno));
        size_ = static_cast<size_t>(info.st_size);
        // mmap refuses a length of 0, so an empty file leaves data_ null; startsWith then answers
        // false by size before it touches the pointer.
        if (size_ > 0) {
            void* at = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
            if (at == MAP_FAILED)
                throw InputError("cannot read main library " + quoteName(path) + ": " + std::strerror(errno));
            data_ = static_cast<const unsigned char*>(at);
        }
    }
    ~MappedFile() {
        if (data_)
            munmap(const_cast<unsigned char*>(data_), size_);
        if (fd_ >= 0)
            close(fd_);
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    // libelf reads through the descriptor, so it stays open as long as the object, next to the
    // mapping that the PE code uses.
    int fd() const { return fd_; }
    const unsigned char* data() const { return data_; }
    size_t size() const { return size_; }
    bool startsWith(const char* magic, size_t length) const {
        return size_ >= length && std::memcmp(data_, magic, length) == 0;
    }

  private:
    fs::path path_;
    int fd_ = -1;
    const unsigned char* data_ = nullptr;
    size_t size_ = 0;
};

bool isElf(const MappedFile& file) {
    return file.startsWith("\x7f"
                           "ELF",
                           4);
}

bool isMz(const MappedFile& file) {
    return file.startsWith("MZ", 2);
}

bool isStaticArchive(const MappedFile& file) {
    return file.startsWith("!<arch>\n", 8);
}

std::string elfError() {
    const char* text = elf_errmsg(-1);
    return text ? text : "unknown error";
}

// ---- PE: bounds-checked reads --------------------------------------------------------------------------

class PeBytes {
  public:
    // Does not own the bytes: the mapping must outlive it. Each reader goes through need, so a
    // damaged offset ends in PeFormatError instead of a read outside the file.
    PeBytes(const unsigned char* data, size_t size) : data_(data), size_(size) {}

    void need(uint64_t at, uint64_t length, const char* what) const {
        // Written as a subtraction because at + length could wrap. With a size of 100, at 98 and
        // length 4 fail as 4 > 2; the first test keeps size_ - at from going below zero.
        if (at > size_ || length > size_ - at)
            throw PeFormatError(std::string(what) + " lies outside the file");
    }
    uint16_t u16(uint64_t at, const char* what) const {
        need(at, 2, what);
        return static_cast<uint16_t>(data_[at] | data_[at + 1] << 8);
    }
    uint32_t u32(uint64_t at, const char* what) const {
        need(at, 4, what);
        return static_cast<uint32_t>(data_[at]) | static_cast<uint32_t>(data_[at + 1]) << 8 |
               static_cast<uint32_t>(data_[at + 2]) << 16 | static_cast<uint32_t>(data_[at + 3]) << 24;
    }
    // A zero-terminated name of at most `limit` bytes, inside the file.
    std::string name(uint64_t at, size_t limit, const char* what) const {
        need(at, 1, what);
        // One byte more than the limit is searched, for the terminator: with a limit of 4096, a
        // name of 4096 bytes still passes. When the file ends sooner, room is what is left of it,
        // and this is also how the message tells the two faults apart.
        size_t room = std::min<uint64_t>(size_ - at, limit + 1);
        const void* end = std::memchr(data_ + at, 0, room);
        if (!end)
            throw PeFormatError(std::string(what) + (room == size_ - at ? " runs past the end of the file"
                                                                        : " is longer than any name"));
        return std::string(reinterpret_cast<const char*>(data_ + at),
                           static_cast<const unsigned char*>(end) - (data_ + at));
    }

  private:
    const unsigned char* data_;
    size_t size_;
};

struct Section {
    uint32_t virtualAddress;
    uint32_t virtualSize;
    uint32_t rawSize;
    uint32_t rawOffset;
};

// Where the byte at a relative virtual address lies in the file: in the headers, or in the part of a
// section that the file holds.
uint64_t fileOffset(const std::vector<Section>& sections, uint32_t sizeOfHeaders, uint32_t rva,
                    const char* what) {
    for (const Section& section : sections) {
        uint64_t start = section.virtualAddress;
        // Either size may be the larger one: raw data is padded to the file's alignment, while
        // zero-filled data takes up memory only. With address 0x1000, virtual size 0x500, raw size
        // 0x200 and raw offset 0x400, rva 0x1100 gives file offset 0x500, while 0x1300 is in the
        // section but has no bytes in the file and throws.
        uint64_t extent = std::max(section.virtualSize, section.rawSize);
        if (rva >= start && rva - start < extent) {
            if (rva - start >= section.rawSize)
                throw PeFormatError(std::string(what) +
                                    " lies in a part of a section that the file does not hold");
            return static_cast<uint64_t>(section.rawOffset) + (rva - start);
        }
    }
    // The headers are loaded unchanged at the start of the image, so there the address is the file
    // offset. The result is not compared with the file's size here; the caller's read does that.
    if (rva < sizeOfHeaders)
        return rva;
    throw PeFormatError(std::string(what) + " lies outside every section");
}

// Export ordinals are 16 bits; an import table of more DLLs than this is no real program's.
constexpr uint32_t MAX_EXPORTS = 65536;
constexpr uint32_t MAX_IMPORTED_DLLS = 4096;
constexpr size_t MAX_NAME = 4096;

// Finds out whether ordinal 1 has an address, the first name listed for it, and the ordinal of
// bralix_onefile_entry. A library may export by ordinal alone, so the address table is looked at
// before the names.
void readExports(const PeBytes& bytes, const std::vector<Section>& sections, uint32_t sizeOfHeaders,
                 uint32_t directoryRva, PeFacts& facts) {
    uint64_t at = fileOffset(sections, sizeOfHeaders, directoryRva, "the export directory");
    bytes.need(at, 40, "the export directory");
    uint32_t base = bytes.u32(at + 16, "the export directory");
    uint32_t functionCount = bytes.u32(at + 20, "the export directory");
    uint32_t nameCount = bytes.u32(at + 24, "the export directory");
    uint32_t functionsRva = bytes.u32(at + 28, "the export directory");
    uint32_t namesRva = bytes.u32(at + 32, "the export directory");
    uint32_t ordinalsRva = bytes.u32(at + 36, "the export directory");
    if (functionCount > MAX_EXPORTS || nameCount > MAX_EXPORTS)
        throw PeFormatError("the export directory counts more than " + std::to_string(MAX_EXPORTS) +
                            " exports");

    std::optional<uint32_t> indexOfOne;
    // Tables are indexed from the ordinal base: base 1 puts ordinal 1 at index 0, base 0 at index
    // 1, and base 5 leaves it out. Testing base <= 1 first keeps 1 - base from wrapping.
    if (base <= 1 && 1 - base < functionCount) {
        indexOfOne = 1 - base;
        uint64_t functions = fileOffset(sections, sizeOfHeaders, functionsRva, "the export address table");
        // A zero address marks an unused slot, so an ordinal inside the table's range is not yet
        // an export.
        facts.hasOrdinalOne =
            bytes.u32(functions + 4 * static_cast<uint64_t>(*indexOfOne), "the export address table") != 0;
    }
    // With no names, the name and ordinal tables may have no valid address, so they must not be
    // looked up. ordinalOneName stays empty, which checkWindowsEntry accepts.
    if (nameCount == 0)
        return;
    uint64_t names = fileOffset(sections, sizeOfHeaders, namesRva, "the export name table");
    uint64_t ordinals = fileOffset(sections, sizeOfHeaders, ordinalsRva, "the export ordinal table");
    bytes.need(names, 4 * static_cast<uint64_t>(nameCount), "the export name table");
    bytes.need(ordinals, 2 * static_cast<uint64_t>(nameCount), "the export ordinal table");
    for (uint32_t i = 0; i < nameCount; i++) {
        // The ordinal table holds indexes into the address table, without the base: with base 1,
        // index 3 is ordinal 4. Entry i of this table belongs to name i.
        uint16_t index = bytes.u16(ordinals + 2 * static_cast<uint64_t>(i), "the export ordinal table");
        uint32_t nameRva = bytes.u32(names + 4 * static_cast<uint64_t>(i), "the export name table");
        std::string name = bytes.name(fileOffset(sections, sizeOfHeaders, nameRva, "an export name"),
                                      MAX_NAME, "an export name");
        if (indexOfOne && index == *indexOfOne && !facts.ordinalOneName)
            facts.ordinalOneName = name;
        // An index past the address table names no function, so such an entry does not count as
        // exported.
        if (name == ENTRY && index < functionCount)
            facts.entryOrdinal = base + index;
    }
}

void readImports(const PeBytes& bytes, const std::vector<Section>& sections, uint32_t sizeOfHeaders,
                 uint32_t directoryRva, PeFacts& facts) {
    // Walks the 20-byte import descriptors, each with its DLL's name address at offset 12. The
    // directory's size is not consulted: a descriptor without a name, the cap or the file's end
    // stops the walk.
    uint64_t at = fileOffset(sections, sizeOfHeaders, directoryRva, "the import directory");
    std::set<std::string> seen;
    for (uint32_t i = 0;; i++, at += 20) {
        if (i == MAX_IMPORTED_DLLS)
            throw PeFormatError("the import directory names more than " + std::to_string(MAX_IMPORTED_DLLS) +
                                " DLLs");
        bytes.need(at, 20, "the import directory");
        uint32_t nameRva = bytes.u32(at + 12, "the import directory");
        // The table ends with a zeroed descriptor; the loader stops at the first without a name.
        if (nameRva == 0)
            return;
        std::string name = bytes.name(fileOffset(sections, sizeOfHeaders, nameRva, "an imported DLL's name"),
                                      MAX_NAME, "an imported DLL's name");
        // DLL names are matched without regard to case, so KERNEL32.dll and kernel32.dll count
        // once. The first spelling is kept for the messages.
        if (seen.insert(lowerAscii(name)).second)
            facts.imports.push_back(name);
    }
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

void checkWindows(const MappedFile& file, const std::string& shown, const std::set<std::string>& treeNames,
                  const fs::path& appDir) {
    // The ELF test comes before the MZ test: an ELF file would fail that too, but with a message
    // that does not mention the wrong target.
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
        facts = readPe(file.data(), file.size());
    } catch (const PeFormatError& error) {
        throw InputError("main library " + shown + " is not a readable Windows DLL: " + error.what());
    }
    // The machine comes before the format, so that a 32-bit DLL is reported by its machine's name.
    // readPe returns early for anything but PE32+, so the export and import facts mean something
    // only after the second of these checks.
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

// ---- ELF (libelf) ------------------------------------------------------------------------------------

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
    case EM_386:
        return "i386 (32-bit x86)";
    case EM_X86_64:
        return "x86-64";
    case EM_AARCH64:
        return "AArch64 (ARM64)";
    case EM_ARM:
        return "ARM (32-bit)";
    case EM_RISCV:
        return "RISC-V";
    case EM_PPC64:
        return "PowerPC 64";
    case EM_S390:
        return "s390";
    default:
        return "machine " + std::to_string(machine);
    }
}

// Releases the libelf handle on each way out of checkLinux, including the throws. The open file it
// reads belongs to the caller and outlives it.
struct ElfHandle {
    Elf* elf;
    ~ElfHandle() {
        if (elf)
            elf_end(elf);
    }
};

struct EntrySymbol {
    bool defined = false; // in this library (not an undefined reference)
    bool function = false;
    unsigned type = STT_NOTYPE;
};

// Gathered during the section walk in checkLinux and judged afterwards, since sections may come in
// any order. mangled and hidden serve only the hint in an error message.
struct ElfFacts {
    std::optional<EntrySymbol> byteEntry; // bralix_onefile_main in the dynamic symbol table
    std::optional<EntrySymbol> entry;     // bralix_onefile_entry
    std::string mangled;                  // a C++ name that holds an entry's name, when neither is there
    std::string hidden;                   // an entry's name defined in .symtab but not exported
    bool hasDynamicSymbols = false;
    bool pie = false;
    std::vector<std::string> needed;
    std::optional<std::string> runpath; // DT_RUNPATH; when present, DT_RPATH is not searched
    std::optional<std::string> rpath;
};

const char* symbolKind(unsigned type) {
    switch (type) {
    case STT_OBJECT:
        return "a variable";
    case STT_TLS:
        return "a thread-local variable";
    case STT_NOTYPE:
        return "a symbol without a type";
    default:
        return "a symbol that is not a function";
    }
}

// Handles both symbol tables: .dynsym supplies the entries that dlsym could find, while .symtab,
// which a stripped library lacks, supplies only facts.hidden.
void readSymbols(Elf* elf, Elf_Scn* scn, const GElf_Shdr& header, ElfFacts& facts) {
    bool dynamic = header.sh_type == SHT_DYNSYM;
    Elf_Data* data = elf_getdata(scn, nullptr);
    if (!data)
        return;
    GElf_Sym symbol;
    for (int i = 0; gelf_getsym(data, i, &symbol); i++) {
        const char* text = elf_strptr(elf, header.sh_link, symbol.st_name);
        if (!text)
            continue;
        std::string name = text;
        bool isByte = name == BYTE_ENTRY, isText = name == ENTRY;
        unsigned type = GELF_ST_TYPE(symbol.st_info);
        unsigned binding = GELF_ST_BIND(symbol.st_info);
        bool defined = symbol.st_shndx != SHN_UNDEF;
        // Exported symbols show up in .symtab too, so hidden may be set for a sound library;
        // checkLinuxEntry looks at it only when the dynamic table has neither name.
        if (!dynamic) {
            if ((isByte || isText) && defined && facts.hidden.empty())
                facts.hidden = name;
            continue;
        }
        if (isByte || isText) {
            // dlsym finds global and weak symbols only.
            if (binding != STB_GLOBAL && binding != STB_WEAK && binding != STB_GNU_UNIQUE)
                continue;
            std::optional<EntrySymbol>& slot = isByte ? facts.byteEntry : facts.entry;
            // A definition already found stays; an undefined reference gives way to a later
            // definition of the same name.
            if (slot && slot->defined)
                continue;
            // An indirect function counts as one: the loader resolves it to a function's address
            // when it is looked up.
            slot = EntrySymbol{defined, type == STT_FUNC || type == STT_GNU_IFUNC, type};
        } else if (facts.mangled.empty() && defined && name.rfind("_Z", 0) == 0 &&
                   (name.find(BYTE_ENTRY) != std::string::npos || name.find(ENTRY) != std::string::npos)) {
            // An entry compiled as C++ without extern "C" gets a name such as
            // _Z19bralix_onefile_maini, so dlsym does not find it under the plain name. The first
            // such name is kept for the hint.
            facts.mangled = name;
        }
    }
}

// Collects needed libraries, search paths and the PIE mark. DT_NULL ends the table, though the
// section may hold more slots after it; names are offsets into the string table in sh_link.
void readDynamic(Elf* elf, Elf_Scn* scn, const GElf_Shdr& header, ElfFacts& facts) {
    Elf_Data* data = elf_getdata(scn, nullptr);
    if (!data)
        return;
    GElf_Dyn entry;
    for (int i = 0; gelf_getdyn(data, i, &entry) && entry.d_tag != DT_NULL; i++) {
        if (entry.d_tag == DT_NEEDED) {
            if (const char* name = elf_strptr(elf, header.sh_link, entry.d_un.d_val))
                if (std::find(facts.needed.begin(), facts.needed.end(), name) == facts.needed.end())
                    facts.needed.push_back(name);
        } else if (entry.d_tag == DT_RUNPATH || entry.d_tag == DT_RPATH) {
            if (const char* path = elf_strptr(elf, header.sh_link, entry.d_un.d_val)) {
                std::optional<std::string>& slot = entry.d_tag == DT_RUNPATH ? facts.runpath : facts.rpath;
                // Should a tag occur more than once, its paths are joined with a colon, the
                // separator that originFolders splits at: `$ORIGIN` and `$ORIGIN/lib` become
                // `$ORIGIN:$ORIGIN/lib`.
                slot = slot ? *slot + ":" + path : std::string(path);
            }
        } else if (entry.d_tag == DT_FLAGS_1 && (entry.d_un.d_val & DF_1_PIE)) {
            facts.pie = true;
        }
    }
}

void checkLinuxEntry(const ElfFacts& facts, const std::string& shown) {
    // The launcher asks dlsym for bralix_onefile_main first, then bralix_onefile_entry.
    const std::optional<EntrySymbol>& picked =
        facts.byteEntry && facts.byteEntry->defined ? facts.byteEntry : facts.entry;
    // picked refers to one of the two members themselves, not to a copy, so comparing addresses
    // tells which name it is.
    const char* pickedName = &picked == &facts.byteEntry ? BYTE_ENTRY : ENTRY;
    // A picked entry that is not a function is an error even when the other name would do, because
    // the launcher takes the first name it finds.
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
    // The first entry is the main library, and $ORIGIN stands for its folder, not for the
    // application's root. The string is empty when the library lies at the root.
    std::string mainFolder = fs::path(relativeName(tree.entries.front())).parent_path().string();
    const std::optional<std::string>& searchPath = facts.runpath ? facts.runpath : facts.rpath;
    std::vector<std::string> reached = originFolders(searchPath.value_or(""), mainFolder);
    for (const std::string& soname : facts.needed) {
        if (soname.find('/') != std::string::npos || isGlibcLibrary(soname))
            continue;
        std::vector<std::string> carried;
        bool found = false;
        for (const PackEntry& entry : tree.entries) {
            fs::path name = relativeName(entry);
            if (name.filename() != soname)
                continue;
            carried.push_back(name.string());
            std::string folder = name.parent_path().string();
            // One reachable copy is enough, even if others lie where the loader does not look.
            // Folders compare as strings, so both sides use the empty string for the root.
            found |= std::find(reached.begin(), reached.end(), folder) != reached.end();
        }
        if (found || carried.empty())
            continue;
        std::string folder = fs::path(carried.front()).parent_path().string();
        // The advice is built from the first copy: for a main library in `bin` and a copy in
        // `lib`, lexically_relative gives `../lib`, so the hint is `$ORIGIN/../lib`. An empty
        // folder becomes `.`, because an empty path has no usable relative form.
        std::string relative = fs::path(folder.empty() ? "." : folder)
                                   .lexically_relative(mainFolder.empty() ? "." : mainFolder)
                                   .string();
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

void checkLinux(const MappedFile& file, const std::string& shown, const std::set<std::string>& treeNames,
                const fs::path& appDir, const PackTree& tree) {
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
    // libelf must agree on the ELF version before elf_begin may be called; a refusal is a fault of
    // the packing machine, not of the input, and so a PackError.
    if (elf_version(EV_CURRENT) == EV_NONE)
        throw PackError("libelf: " + elfError());
    ElfHandle handle{elf_begin(file.fd(), ELF_C_READ_MMAP, nullptr)};
    GElf_Ehdr header;
    if (!handle.elf || elf_kind(handle.elf) != ELF_K_ELF || !gelf_getehdr(handle.elf, &header))
        throw InputError("main library " + shown + " is not a readable ELF file: " + elfError());
    if (header.e_machine != EM_X86_64)
        throw InputError(
            "main library " + shown + " is built for " + elfMachineName(header.e_machine) +
            "; the Linux launcher is 64-bit x86-64: build it for x86-64 (g++ -shared -fPIC, no -m32)");
    // x32 code has the machine value EM_X86_64 as well, so only the class tells it from 64-bit
    // code.
    if (gelf_getclass(handle.elf) != ELFCLASS64)
        throw InputError("main library " + shown +
                         " is a 32-bit ELF file (the x32 ABI); the Linux launcher is 64-bit x86-64: build it "
                         "without -mx32");
    if (header.e_type == ET_REL)
        throw InputError("main library " + shown +
                         " is an object file, not a shared library: link it with -shared");
    // Both shared libraries and position-independent executables are ET_DYN, so passing here is
    // not enough; the DF_1_PIE flag read below separates them.
    if (header.e_type != ET_DYN)
        throw InputError("main library " + shown +
                         " is a program, not a shared library: link it with -shared -fPIC");

    ElfFacts facts;
    for (Elf_Scn* scn = elf_nextscn(handle.elf, nullptr); scn; scn = elf_nextscn(handle.elf, scn)) {
        GElf_Shdr section;
        if (!gelf_getshdr(scn, &section))
            continue;
        if (section.sh_type == SHT_DYNSYM || section.sh_type == SHT_SYMTAB) {
            readSymbols(handle.elf, scn, section, facts);
            facts.hasDynamicSymbols |= section.sh_type == SHT_DYNSYM;
        } else if (section.sh_type == SHT_DYNAMIC) {
            readDynamic(handle.elf, scn, section, facts);
        }
    }
    // The PIE test precedes the entry test, since a program would otherwise be told to add an
    // entry when it is the link that is wrong.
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
        // The tree is searched by file name alone, so a needed `libs/libx.so` matches a carried
        // `libx.so`. inStandardFolder asks about the packing machine, not the one the application
        // will run on.
        std::string base = fs::path(soname).filename().string();
        if (!isGlibcLibrary(soname) && !treeNames.count(base) && !inStandardFolder(soname))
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

// Works on bytes in memory and walks from the DOS header to the PE signature, COFF header,
// optional header and section table, then follows the export and import directories. A read
// outside the data throws PeFormatError. For an image that is not PE32+ only machine, dll and
// magic are filled in.
PeFacts readPe(const unsigned char* data, size_t size) {
    PeBytes bytes(data, size);
    PeFacts facts;
    if (bytes.u16(0, "the DOS header") != 0x5A4D)
        throw PeFormatError("no MZ signature");
    uint32_t peAt = bytes.u32(0x3C, "the DOS header");
    if (bytes.u32(peAt, "the PE signature") != 0x00004550)
        throw PeFormatError("no PE signature where the DOS header points");
    // Widened to 64 bits so that an offset near 4 GiB does not wrap to a small one and pass the
    // bounds check.
    uint64_t coff = static_cast<uint64_t>(peAt) + 4;
    bytes.need(coff, 20, "the COFF header");
    facts.machine = bytes.u16(coff, "the COFF header");
    uint16_t sectionCount = bytes.u16(coff + 2, "the COFF header");
    uint16_t optionalSize = bytes.u16(coff + 16, "the COFF header");
    facts.dll = (bytes.u16(coff + 18, "the COFF header") & 0x2000) != 0;
    uint64_t optional = coff + 20;
    if (optionalSize < 2)
        throw PeFormatError("the optional header is missing");
    bytes.need(optional, optionalSize, "the optional header");
    facts.magic = bytes.u16(optional, "the optional header");
    // PE32 lays out its optional header differently, so the offsets below would be wrong for it;
    // checkWindows reports the case.
    if (facts.magic != PE_MAGIC_PE32_PLUS)
        return facts;

    // PE32+: SizeOfHeaders at 60, NumberOfRvaAndSizes at 108, the data directories from 112.
    if (optionalSize < 112)
        throw PeFormatError("the optional header is cut short");
    uint32_t sizeOfHeaders = bytes.u32(optional + 60, "the optional header");
    uint32_t directoryCount = bytes.u32(optional + 108, "the optional header");
    // The usual header of 240 bytes leaves (240 - 112) / 8 = 16 directories of 8 bytes each. A
    // larger count would reach into the section table.
    uint32_t room = (optionalSize - 112) / 8;
    if (directoryCount > room)
        throw PeFormatError("the optional header counts more data directories than it holds");
    // Gives only the address of a directory, not its size. 0 means it is absent, whether its slot
    // is empty or the count stops before it.
    auto directory = [&](uint32_t index) -> uint32_t {
        return index < directoryCount ? bytes.u32(optional + 112 + 8 * index, "a data directory") : 0;
    };

    std::vector<Section> sections;
    uint64_t table = optional + optionalSize;
    bytes.need(table, 40 * static_cast<uint64_t>(sectionCount), "the section table");
    for (uint16_t i = 0; i < sectionCount; i++) {
        uint64_t at = table + 40 * static_cast<uint64_t>(i);
        // The table stores the virtual size at 8 and the address at 12, the reverse of the order
        // in Section, so the offsets look swapped.
        sections.push_back({bytes.u32(at + 12, "the section table"), bytes.u32(at + 8, "the section table"),
                            bytes.u32(at + 16, "the section table"),
                            bytes.u32(at + 20, "the section table")});
    }
    if (uint32_t exports = directory(0))
        readExports(bytes, sections, sizeOfHeaders, exports, facts);
    if (uint32_t imports = directory(1))
        readImports(bytes, sections, sizeOfHeaders, imports, facts);
    return facts;
}

bool isWindowsSystemDll(const std::string& name) {
    std::string lower = lowerAscii(name);
    // API sets: names the loader resolves to system DLLs, never files of their own.
    if (lower.rfind("api-ms-win-", 0) == 0 || lower.rfind("ext-ms-", 0) == 0)
        return true;
    return std::find(std::begin(WINDOWS_SYSTEM_DLLS), std::end(WINDOWS_SYSTEM_DLLS), lower) !=
           std::end(WINDOWS_SYSTEM_DLLS);
}

// Turns a loader search path into folders of the application tree, relative to its root, with the
// empty string for the root itself. With mainFolder `bin`, `$ORIGIN/../lib:/opt/x` gives just
// `lib`: the first entry becomes bin/./../lib and normalizes to lib, and the second lacks $ORIGIN
// and is dropped.
std::vector<std::string> originFolders(const std::string& searchPath, const std::string& mainFolder) {
    std::vector<std::string> folders;
    size_t start = 0;
    while (start <= searchPath.size()) {
        // Without a further colon find returns npos, and min makes that the end of the string;
        // start then passes size() and the loop ends. An empty search path gives one empty entry,
        // which is skipped.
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
        fs::path base = mainFolder.empty() ? fs::path(".") : fs::path(mainFolder);
        // The dot turns a rest such as /lib into ./lib; joined as it is, a path with a leading
        // slash would replace the base.
        std::string text = (base / ("." + rest)).lexically_normal().string();
        // lexically_normal leaves a slash after a folder that ended in a dot, so `lib/.` gives
        // `lib/`; it goes, to match what parent_path returns in checkLinuxSearchPath.
        while (text.size() > 1 && text.back() == '/')
            text.pop_back();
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

void checkMainLibrary(const PackTree& tree, const fs::path& appDir, Target target) {
    // The tree must not be empty and must have the main library as its first entry.
    const PackEntry& main = tree.entries.front();
    std::string shown = quoteName(main.source);
    // A library is in the application when a file of its name is anywhere in the tree (on Windows in
    // any letter case): the launcher's folder is on Windows' search path, and Linux finds it through
    // the RUNPATH the hint asks for.
    std::set<std::string> treeNames;
    for (const PackEntry& entry : tree.entries) {
        // Folders are dropped here, so a name in the set does not show that the loader reaches the
        // file; on Linux checkLinuxSearchPath looks at that.
        std::string name = entry.source.filename().string();
        treeNames.insert(target == Target::Windows ? lowerAscii(name) : name);
    }
    MappedFile file(main.source);
    if (target == Target::Windows)
        checkWindows(file, shown, treeNames, appDir);
    else
        checkLinux(file, shown, treeNames, appDir, tree);
}
