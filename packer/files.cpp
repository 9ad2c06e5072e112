#include "files.h"

#include "cleanup.h"
#include "error.h"
#include "text.h"

#include "platform/utf.h"

#include <cerrno>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <cwctype>
#include <fcntl.h>
#include <locale.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

std::string beside(const fs::path& output, const std::string& suffix) {
    std::string name = utf8Of(output.filename());
    name.insert(0, 1, '.');
    name.append(".bralix-");
    name.append(suffix);
    return name;
}

fs::path folderOf(const fs::path& file) {
    return file.parent_path().empty() ? fs::path(".") : file.parent_path();
}

} // namespace

#ifdef _WIN32

namespace {

std::string systemErrorText(DWORD code) {
    wchar_t* text = nullptr;
    DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                                      FORMAT_MESSAGE_ALLOCATE_BUFFER,
                                  nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::u16string units;
    if (length > 0 && text)
        units.assign(reinterpret_cast<const char16_t*>(text), length);
    if (text)
        LocalFree(text);
    while (!units.empty() &&
           (units.back() == u'\r' || units.back() == u'\n' || units.back() == u'.' || units.back() == u' '))
        units.pop_back();
    if (units.empty())
        return "system error " + std::to_string(code);
    return toUtf8(units);
}

// An absolute path in the form that passes the 260-unit limit.
std::wstring longForm(const fs::path& path) {
    std::wstring text = fs::absolute(path).make_preferred().native();
    if (text.size() >= 2 && text[1] == L':')
        return L"\\\\?\\" + text;
    if (text.rfind(L"\\\\", 0) == 0 && text.rfind(L"\\\\?\\", 0) != 0)
        return L"\\\\?\\UNC\\" + text.substr(2);
    return text;
}

// A name for a temporary file: CREATE_NEW makes a clash a retry, never a takeover.
std::string randomSuffix() {
    static std::random_device device;
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string suffix;
    for (int i = 0; i < 8; i++)
        suffix += letters[device() % (sizeof letters - 1)];
    return suffix;
}

bool isClash(DWORD code) {
    return code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS || code == ERROR_DIRECTORY ||
           code == ERROR_PATH_NOT_FOUND || code == ERROR_ACCESS_DENIED || code == ERROR_CANT_ACCESS_FILE;
}

[[noreturn]] void failEntry(DWORD code) {
    throw WriteFailure{isClash(code), systemErrorText(code)};
}

} // namespace

fs::path packerInstallFolder() {
    std::vector<wchar_t> buffer(MAX_PATH);
    while (true) {
        DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0)
            throw PackError("cannot find the packer's own location: " + lastErrorText());
        if (length < buffer.size())
            return fs::path(std::wstring(buffer.data(), length)).parent_path().parent_path();
        if (buffer.size() >= 32768)
            throw PackError("cannot find the packer's own location: its path is too long");
        buffer.resize(buffer.size() * 2);
    }
}

fs::path pathOf(const std::string& utf8) {
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string utf8Of(const fs::path& path) {
    const std::wstring& native = path.native();
    return toUtf8(std::u16string(native.begin(), native.end()));
}

std::u16string unitsOf(const fs::path& name) {
    const std::wstring& native = name.native();
    return std::u16string(native.begin(), native.end());
}

std::u16string upperCaseOf(const std::u16string& name) {
    if (name.empty())
        return name;
    std::wstring in(name.begin(), name.end()), out(in.size(), L'\0');
    int length = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, in.data(), static_cast<int>(in.size()),
                               out.data(), static_cast<int>(out.size()), nullptr, nullptr, 0);
    if (length != static_cast<int>(in.size()))
        return name;
    return std::u16string(out.begin(), out.end());
}

MappedFile::MappedFile(const fs::path& path) {
    std::wstring name = longForm(path);
    DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        throw ReadFailure{true, ""};
    HANDLE file = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        throw ReadFailure{false, lastErrorText()};
    struct Closer {
        HANDLE handle;
        ~Closer() { CloseHandle(handle); }
    } closer{file};
    if (GetFileType(file) != FILE_TYPE_DISK)
        throw ReadFailure{true, ""};
    LARGE_INTEGER length;
    if (!GetFileSizeEx(file, &length))
        throw ReadFailure{false, lastErrorText()};
    size = static_cast<uint64_t>(length.QuadPart);
    if (size == 0)
        return;
    HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (!mapping)
        throw ReadFailure{false, lastErrorText()};
    void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    if (!view) {
        std::string reason = lastErrorText();
        CloseHandle(mapping);
        throw ReadFailure{false, reason};
    }
    mapping_ = mapping;
    data = static_cast<const unsigned char*>(view);
}

MappedFile::~MappedFile() {
    if (data)
        UnmapViewOfFile(data);
    if (mapping_)
        CloseHandle(mapping_);
}

// Shared for deletion: a Ctrl+C while the file is open can still remove it (cleanup.cpp), and it goes
// when the process lets go of it.
std::FILE* openFile(const fs::path& path, const char* mode) {
    bool write = mode[0] == 'w';
    HANDLE file = CreateFileW(longForm(path).c_str(), write ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                              write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return nullptr;
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), (write ? _O_RDWR : _O_RDONLY) | _O_BINARY);
    if (fd < 0) {
        CloseHandle(file);
        return nullptr;
    }
    std::FILE* stream = _fdopen(fd, mode);
    if (!stream)
        _close(fd);
    return stream;
}

std::string lastErrorText() {
    DWORD code = GetLastError();
    if (code == 0)
        return std::strerror(errno);
    return systemErrorText(code);
}

fs::path makeTemporaryFileBeside(const fs::path& output) {
    for (int attempt = 0;; attempt++) {
        fs::path name = folderOf(output) / pathOf(beside(output, randomSuffix()));
        HANDLE file = CreateFileW(longForm(name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            CloseHandle(file);
            removeLater(name);
            return name;
        }
        if (GetLastError() != ERROR_FILE_EXISTS || attempt == 100)
            throw InputError("cannot write " + quoteName(output) + ": " + lastErrorText());
    }
}

fs::path makeTemporaryFolderBeside(const fs::path& output) {
    for (int attempt = 0;; attempt++) {
        fs::path name = folderOf(output) / pathOf(beside(output, randomSuffix()));
        if (CreateDirectoryW(longForm(name).c_str(), nullptr)) {
            removeLater(name);
            return name;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS || attempt == 100)
            throw InputError("cannot write " + quoteName(output) + ": " + lastErrorText());
    }
}

void replaceFile(const fs::path& from, const fs::path& to, bool) {
    if (!MoveFileExW(longForm(from).c_str(), longForm(to).c_str(), MOVEFILE_REPLACE_EXISTING))
        throw PackError("cannot write " + quoteName(to) + ": " + lastErrorText());
}

bool stderrIsTerminal() {
    DWORD mode;
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

int usableCores() {
    DWORD_PTR process = 0, system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0)
        return __builtin_popcountll(process);
    return std::max(1u, std::thread::hardware_concurrency());
}

FolderState folderState(const fs::path& folder, std::string* reason) {
    DWORD attributes = GetFileAttributesW(longForm(folder).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
            return FolderState::Missing;
        *reason = systemErrorText(code);
        return FolderState::Unreadable;
    }
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return FolderState::Link;
    return attributes & FILE_ATTRIBUTE_DIRECTORY ? FolderState::Folder : FolderState::NotFolder;
}

void makeFolder(const fs::path& folder) {
    if (!CreateDirectoryW(longForm(folder).c_str(), nullptr))
        throw InputError("cannot create " + quoteName(folder) + ": " + lastErrorText());
}

EntryFile createEntryFile(const fs::path& folder, const std::u16string& name) {
    std::wstring at = longForm(folder);
    size_t start = 0;
    while (true) {
        size_t end = name.find(u'\\', start);
        std::u16string component = name.substr(start, end == std::u16string::npos ? end : end - start);
        at += L'\\';
        at.append(component.begin(), component.end());
        DWORD attributes = GetFileAttributesW(at.c_str());
        bool exists = attributes != INVALID_FILE_ATTRIBUTES;
        // Nothing that is a link (a reparse point) is followed, neither a folder nor the file.
        if (exists && (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
            throw WriteFailure{true, "it meets a link"};
        if (end == std::u16string::npos) {
            if (exists && (attributes & FILE_ATTRIBUTE_DIRECTORY))
                throw WriteFailure{true, "a folder is in its place"};
            HANDLE file = CreateFileW(at.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
            if (file == INVALID_HANDLE_VALUE)
                failEntry(GetLastError());
            return {reinterpret_cast<intptr_t>(file)};
        }
        if (exists && !(attributes & FILE_ATTRIBUTE_DIRECTORY))
            throw WriteFailure{true, "a file is where a folder must go"};
        if (!exists && !CreateDirectoryW(at.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
            failEntry(GetLastError());
        start = end + 1;
    }
}

void writeEntryFile(EntryFile* file, const unsigned char* data, size_t size) {
    HANDLE handle = reinterpret_cast<HANDLE>(file->handle);
    while (size > 0) {
        DWORD part = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!WriteFile(handle, data, part, &written, nullptr) || written == 0)
            throw WriteFailure{false, lastErrorText()};
        data += written;
        size -= written;
    }
}

void closeEntryFile(EntryFile* file) {
    if (file->handle == -1)
        return;
    HANDLE handle = reinterpret_cast<HANDLE>(file->handle);
    file->handle = -1;
    if (!CloseHandle(handle))
        throw WriteFailure{false, lastErrorText()};
}

#else

namespace {

[[noreturn]] void failEntry(int error) {
    throw WriteFailure{error == EEXIST || error == ENOTDIR || error == ELOOP || error == EISDIR,
                       std::strerror(error)};
}

struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0)
            close(fd);
    }
};

mode_t fileModeFromUmask() {
    mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

} // namespace

fs::path packerInstallFolder() {
    std::error_code error;
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error)
        throw PackError("cannot find the packer's own location: " + error.message());
    return self.parent_path().parent_path();
}

fs::path pathOf(const std::string& utf8) {
    return fs::path(utf8);
}

std::string utf8Of(const fs::path& path) {
    return path.native();
}

std::u16string unitsOf(const fs::path& name) {
    return toUtf16(name.native());
}

std::u16string upperCaseOf(const std::u16string& name) {
    static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    std::u16string out = name;
    for (char16_t& unit : out) {
        if (unit >= 0xD800 && unit <= 0xDFFF)
            continue; // Windows folds no character outside the basic plane
        wint_t upper = utf8 ? towupper_l(unit, utf8) : std::towupper(unit);
        if (upper <= 0xFFFF)
            unit = static_cast<char16_t>(upper);
    }
    return out;
}

MappedFile::MappedFile(const fs::path& path) {
    // Without waiting for a writer, should the path be a FIFO.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        throw ReadFailure{false, std::strerror(errno)};
    Descriptor closer{fd};
    struct stat status {};
    if (fstat(fd, &status) != 0)
        throw ReadFailure{false, std::strerror(errno)};
    if (!S_ISREG(status.st_mode))
        throw ReadFailure{true, ""};
    size = static_cast<uint64_t>(status.st_size);
    if (size == 0)
        return;
    void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED)
        throw ReadFailure{false, std::strerror(errno)};
    data = static_cast<const unsigned char*>(mapped);
}

MappedFile::~MappedFile() {
    if (data)
        munmap(const_cast<unsigned char*>(data), size);
}

std::FILE* openFile(const fs::path& path, const char* mode) {
    return std::fopen(path.c_str(), mode);
}

std::string lastErrorText() {
    return std::strerror(errno);
}

fs::path makeTemporaryFileBeside(const fs::path& output) {
    std::string pattern = (folderOf(output) / beside(output, "XXXXXX")).string();
    int fd = mkstemp(pattern.data());
    if (fd < 0)
        throw InputError("cannot write " + quoteName(output) + ": " + std::strerror(errno));
    close(fd);
    removeLater(pattern);
    return pattern;
}

fs::path makeTemporaryFolderBeside(const fs::path& output) {
    std::string pattern = (folderOf(output) / beside(output, "XXXXXX")).string();
    if (!mkdtemp(pattern.data()))
        throw InputError("cannot write " + quoteName(output) + ": " + std::strerror(errno));
    removeLater(pattern);
    return pattern;
}

void replaceFile(const fs::path& from, const fs::path& to, bool executable) {
    if (chmod(from.c_str(), executable ? 0755 : fileModeFromUmask()) != 0 ||
        std::rename(from.c_str(), to.c_str()) != 0)
        throw PackError("cannot write " + quoteName(to) + ": " + std::strerror(errno));
}

bool stderrIsTerminal() {
    return isatty(STDERR_FILENO);
}

// One worker per core this process may run on, so that taskset and cgroups are respected.
int usableCores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return CPU_COUNT(&set);
    return std::max(1u, std::thread::hardware_concurrency());
}

FolderState folderState(const fs::path& folder, std::string* reason) {
    struct stat status {};
    if (lstat(folder.c_str(), &status) != 0) {
        if (errno == ENOENT)
            return FolderState::Missing;
        *reason = std::strerror(errno);
        return FolderState::Unreadable;
    }
    if (S_ISLNK(status.st_mode))
        return FolderState::Link;
    return S_ISDIR(status.st_mode) ? FolderState::Folder : FolderState::NotFolder;
}

void makeFolder(const fs::path& folder) {
    if (mkdir(folder.c_str(), 0777) != 0)
        throw InputError("cannot create " + quoteName(folder) + ": " + std::strerror(errno));
}

// Opens the folders of the name below the folder (making those missing), never through a link, and
// creates its file.
EntryFile createEntryFile(const fs::path& folder, const std::u16string& name) {
    Descriptor root{open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (root.fd < 0)
        failEntry(errno);
    Descriptor current;
    int at = root.fd;
    size_t start = 0;
    while (true) {
        size_t end = name.find(u'\\', start);
        // Bytes that were not UTF-8 in the packed name come back as they were, as the launcher does.
        std::string component = toUtf8(name.substr(start, end == std::u16string::npos ? end : end - start));
        if (end == std::u16string::npos) {
            // As the launcher makes it: a name given twice is written by its later entry, and the
            // files may be run (the launcher's folder is owner-only, this one follows the umask).
            int fd =
                openat(at, component.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0777);
            if (fd < 0)
                failEntry(errno);
            return {fd};
        }
        if (mkdirat(at, component.c_str(), 0777) != 0 && errno != EEXIST)
            failEntry(errno);
        int next = openat(at, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0)
            failEntry(errno == ELOOP ? ENOTDIR : errno);
        if (current.fd >= 0)
            close(current.fd);
        current.fd = next;
        at = next;
        start = end + 1;
    }
}

void writeEntryFile(EntryFile* file, const unsigned char* data, size_t size) {
    while (size > 0) {
        ssize_t written = write(static_cast<int>(file->handle), data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            failEntry(written < 0 ? errno : EIO);
        data += written;
        size -= static_cast<size_t>(written);
    }
}

void closeEntryFile(EntryFile* file) {
    if (file->handle == -1)
        return;
    int fd = static_cast<int>(file->handle);
    file->handle = -1;
    if (close(fd) != 0)
        failEntry(errno);
}

#endif
