// The packer's thin shell over the host: its own location, paths from and to UTF-8, reading a whole
// file, writing the output beside its final name and moving it into place, and the folders --extract
// writes into. Everything that differs between a Linux and a Windows host is here (and in cleanup.cpp);
// the rest of the packer works on bytes and paths.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

// The folder the packer is installed under (dist/ for dist/bin/bralix-pack): the launcher's files lie
// in its lib/bralix/<target>/.
std::filesystem::path packerInstallFolder();

// A path from the UTF-8 of the command line (on Linux: the bytes as given).
std::filesystem::path pathOf(const std::string& utf8);
// A path as UTF-8 for messages (on Linux: its bytes).
std::string utf8Of(const std::filesystem::path& path);
// A file name component as the archive's UTF-16 units: on Linux bytes that are not UTF-8 become
// U+DC80..U+DCFF, as the launcher reads them; on Windows the name's own units.
std::u16string unitsOf(const std::filesystem::path& name);
// The host's upper case of a name, for telling names apart the way Windows does.
std::u16string upperCaseOf(const std::u16string& name);

// Why a file could not be read: it is no regular file, or the system's reason.
struct ReadFailure {
    bool notRegular;
    std::string reason;
};

// A regular file's bytes, mapped read-only for the record's lifetime (a FIFO is refused without
// waiting for a writer). Throws ReadFailure.
class MappedFile {
  public:
    explicit MappedFile(const std::filesystem::path& path);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    const unsigned char* data = nullptr;
    uint64_t size = 0;

  private:
    void* mapping_ = nullptr;
};

// std::fopen on the path ("rb" or "wb"; by its wide name on Windows); nullptr on failure, which
// lastErrorText() tells.
std::FILE* openFile(const std::filesystem::path& path, const char* mode);
// The text of the last failed call: errno's on Linux, the system's last error on Windows.
std::string lastErrorText();

// A new empty file (or folder) beside output, named after it, registered for removal (cleanup.h).
// Throws InputError.
std::filesystem::path makeTemporaryFileBeside(const std::filesystem::path& output);
std::filesystem::path makeTemporaryFolderBeside(const std::filesystem::path& output);
// Renames from over to, replacing a file there; executable: mode 0755 on Linux, else the umask's
// file mode. Throws PackError.
void replaceFile(const std::filesystem::path& from, const std::filesystem::path& to, bool executable);

// Whether standard error is a terminal.
bool stderrIsTerminal();
// The cores this process may run on (at least one).
int usableCores();

// ---- the folder --extract writes into ------------------------------------------------------------------

enum class FolderState { Missing, Link, NotFolder, Folder, Unreadable };
FolderState folderState(const std::filesystem::path& folder, std::string* reason);
// Throws InputError.
void makeFolder(const std::filesystem::path& folder);

// A file of the archive being written under the folder: its folders made on the way, none of them and
// not the file followed when it is a link.
struct EntryFile {
    intptr_t handle = -1;
};
// Why a write failed; clash when the names clash with each other or what they meet.
struct WriteFailure {
    bool clash;
    std::string reason;
};
// Throws WriteFailure.
EntryFile createEntryFile(const std::filesystem::path& folder, const std::u16string& name);
void writeEntryFile(EntryFile* file, const unsigned char* data, size_t size);
void closeEntryFile(EntryFile* file);
