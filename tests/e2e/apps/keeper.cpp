// Reports every entry below its own folder as one JSON line, then waits until a file exists.
//   --keeper-wait=PATH  wait for PATH to exist before returning
//   --keeper-exit=N     return N
#include "report.h"

#include <bralix/onefile_entry.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

std::string jsonPath(const fs::path& path) {
    return jsonString(path.u16string());
}

// 64-bit FNV-1a over the file's bytes, returned as a JSON string with its quotes, since many JSON
// readers would round a 64-bit number. No bytes read leaves the starting value,
// "cbf29ce484222325".
std::string fnv1a(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    uint64_t hash = 0xcbf29ce484222325ull;
    char buffer[65536];
    while (in) {
        in.read(buffer, sizeof buffer);
        // The last block is usually short and sets the stream's fail state, so gcount, not the
        // state, says how many bytes to hash.
        for (std::streamsize i = 0; i < in.gcount(); ++i) {
            // Without the cast a signed char of 0x80 or more would be sign-extended and flip the
            // hash's upper bits.
            hash ^= (unsigned char)buffer[i];
            hash *= 0x100000001b3ull;
        }
    }
    char text[24];
    snprintf(text, sizeof text, "\"%016llx\"", (unsigned long long)hash);
    return text;
}

#ifdef _WIN32

// Returns a complete JSON value, either a quoted string or a bare null, so callers insert it
// without adding quotes.
std::string sidText(PSID sid) {
    LPWSTR text = nullptr;
    if (sid == nullptr || !ConvertSidToStringSidW(sid, &text))
        return "null";
    std::string out = jsonString(std::wstring(text));
    LocalFree(text);
    return out;
}

std::string userSid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return "null";
    DWORD size = 0;
    // This call is expected to fail; it only fills in the size that the variable-length SID needs.
    // If size stays 0, the second call fails too and the result remains null.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<char> buffer(size ? size : 1);
    std::string out = "null";
    if (GetTokenInformation(token, TokenUser, buffer.data(), size, &size))
        out = sidText(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
    CloseHandle(token);
    return out;
}

// Owner and access list as the system reports them.
std::string security(const fs::path& path) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // owner and dacl point into descriptor, so it may be freed only after the last access entry
    // has been printed.
    DWORD rc = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                                     OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                                     &dacl, nullptr, &descriptor);
    if (rc != ERROR_SUCCESS)
        return "{\"error\":" + std::to_string(rc) + "}";
    std::string out = "{\"owner\":" + sidText(owner) + ",\"dacl\":";
    // A null DACL grants everyone full access, while an empty one grants nobody any; they appear
    // as null and [].
    if (dacl == nullptr) {
        out += "null";
    } else {
        out += "[";
        for (DWORD i = 0; i < dacl->AceCount; ++i) {
            void* ace = nullptr;
            if (!GetAce(dacl, i, &ace))
                continue;
            ACE_HEADER* header = static_cast<ACE_HEADER*>(ace);
            std::string sid = "null";
            unsigned long mask = 0;
            // These two types share one layout, with the mask and then the SID inline from
            // SidStart. Other types keep sid null and mask 0.
            if (header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_DENIED_ACE_TYPE) {
                ACCESS_ALLOWED_ACE* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
                sid = sidText(&allowed->SidStart);
                mask = allowed->Mask;
            }
            out += (i ? ",{" : "{") + std::string("\"type\":") + std::to_string(header->AceType) +
                   ",\"flags\":" + std::to_string(header->AceFlags) + ",\"mask\":" + std::to_string(mask) +
                   ",\"sid\":" + sid + "}";
        }
        out += "]";
    }
    LocalFree(descriptor);
    return out + "}";
}

// Returns members with a leading comma, to be appended inside an object that already has one.
std::string describe(const fs::path& path) {
    return ",\"mode\":" + std::to_string(GetFileAttributesW(path.c_str())) +
           ",\"security\":" + security(path);
}

#else

std::string describe(const fs::path& path) {
    // lstat describes a symbolic link itself, not its target.
    struct stat info;
    if (lstat(path.c_str(), &info) != 0)
        return ",\"mode\":null";
    // The permission bits are printed in decimal: 0700 appears as 448.
    return ",\"mode\":" + std::to_string(info.st_mode & 07777) + ",\"uid\":" + std::to_string(info.st_uid);
}

#endif

std::string entries(const fs::path& folder) {
    std::string out = "[";
    std::error_code error;
    bool first = true;
    // Links to directories are listed but not entered, the iterator's default. An error ends the
    // walk, and the entries gathered so far are returned.
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        fs::file_status status = it->symlink_status();
        const char* type = fs::is_symlink(status) ? "l" : fs::is_directory(status) ? "d" : "f";
        out += first ? "{" : ",{";
        first = false;
        // Relative names with forward slashes, so both platforms report a nested file alike.
        out += "\"name\":" + jsonString(it->path().lexically_relative(folder).generic_u16string());
        out += std::string(",\"type\":\"") + type + "\"" + describe(it->path());
        if (*type == 'f')
            out += ",\"size\":" + std::to_string(fs::file_size(it->path())) + ",\"fnv\":" + fnv1a(it->path());
        out += "}";
    }
    return out + "]";
}

// Matches name as a prefix and puts the rest in value: "--keeper-exit=7" gives "7". Without a
// match value is left untouched.
bool option(const BRALIX_CHAR* argument, const char* name, std::basic_string<BRALIX_CHAR>& value) {
    std::basic_string<BRALIX_CHAR> text(argument);
    size_t i = 0;
    for (; name[i]; ++i)
        if (i >= text.size() || text[i] != (BRALIX_CHAR)name[i])
            return false;
    value = text.substr(i);
    return true;
}

} // namespace

extern "C" int bralix_onefile_entry(int argc, const BRALIX_CHAR* const* argv, const BRALIX_CHAR* self_path) {
    fs::path self{std::basic_string<BRALIX_CHAR>(self_path)};
    fs::path folder = self.parent_path();
    std::basic_string<BRALIX_CHAR> wait, value;
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        if (option(argv[i], "--keeper-wait=", value))
            wait = value;
        else if (option(argv[i], "--keeper-exit=", value))
            status = (int)std::stol(fs::path(value).string());
    }
    std::string report = "{\"tag\":\"keeper\",\"folder\":" + jsonPath(folder) + ",\"self\":" + jsonPath(self);
#ifdef _WIN32
    report += ",\"user\":" + userSid() + describe(folder);
#else
    report += describe(folder);
#endif
    report += ",\"entries\":" + entries(folder) + "}\n";
    // Written before the wait, so a reader has the whole report while the process is still
    // running.
    writeOut(report);
    if (!wait.empty()) {
        fs::path go{wait};
        // Gives up after 30000 sleeps of 10 ms, at least five minutes; the status is the same
        // whether or not the file appeared.
        for (int i = 0; i < 30000 && !fs::exists(go); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status;
}
