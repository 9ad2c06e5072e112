// The Windows file calls, run for real under Wine, above all the private per-run folder.
#include "platform/platform.h"
#include "platform/platform_test.h"
#include "platform/windows/labels.h"

#if BRALIX_WINDOWS

#include <gtest/gtest.h>
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Only reinterprets the string's own buffer, as wchar_t is 16 bits on Windows. The pointer lives
// no longer than the string: a temporary such as at(L"x") lasts until the call it is passed to has
// returned.
const char16_t* utf16(const std::wstring& text) {
    return reinterpret_cast<const char16_t*>(text.c_str());
}

// Deletes depth first, since RemoveDirectoryW takes only empty folders. A missing path is no error
// and failures are not reported, so it serves both before and after a test.
void removeAll(const std::wstring& path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return;
    }
    // A reparse point is never listed, so cleaning up does not descend into the target of a link.
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        WIN32_FIND_DATAW found;
        HANDLE listing = FindFirstFileW((path + L"\\*").c_str(), &found);
        if (listing != INVALID_HANDLE_VALUE) {
            do {
                std::wstring name = found.cFileName;
                // The listing includes these two: following "." would recurse without end and ".."
                // would climb out of the folder.
                if (name != L"." && name != L"..") {
                    removeAll(path + L"\\" + name);
                }
            } while (FindNextFileW(listing, &found));
            // The search handle has to go first, as an open one can keep the folder from being
            // removed.
            FindClose(listing);
        }
        RemoveDirectoryW(path.c_str());
    } else {
        // DeleteFileW refuses a read-only file, so the attributes are reset first.
        SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(path.c_str());
    }
}

// A fresh folder under the temporary folder for each test, removed afterwards.
class WindowsFiles : public testing::Test {
  protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH + 1];
        DWORD length = GetTempPathW(MAX_PATH + 1, temp);
        ASSERT_GT(length, 0u);
        // GetTempPathW's result ends in a backslash, so none is added. The process id keeps test
        // programs running at the same time apart.
        scratch = std::wstring(temp, length) + L"bralix-files-" + std::to_wstring(GetCurrentProcessId());
        // Tests in one process share the name, and an earlier process with the same id may have
        // left its folder behind.
        removeAll(scratch);
        ASSERT_TRUE(CreateDirectoryW(scratch.c_str(), nullptr));
    }
    void TearDown() override { removeAll(scratch); }
    std::wstring at(const wchar_t* name) const { return scratch + L"\\" + name; }
    std::wstring scratch;
};

void writeText(const std::wstring& path, const std::string& text) {
    FileHandle file = 0;
    ASSERT_EQ(platformCreateFile(0, utf16(path), &file), 0u);
    ASSERT_EQ(platformWriteFile(file, text.data(), static_cast<uint32_t>(text.size())), 0u);
    ASSERT_EQ(platformCloseFile(file), 0u);
}

// Reads through Win32 directly, so a result does not depend on the platform layer under test. At
// most 256 bytes come back, and a failed read gives an empty text because got stays 0.
std::string readText(const std::wstring& path) {
    HANDLE file =
        CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(file, INVALID_HANDLE_VALUE);
    char buffer[256];
    DWORD got = 0;
    ReadFile(file, buffer, sizeof buffer, &got, nullptr);
    CloseHandle(file);
    return std::string(buffer, got);
}

// Replaces the folder's access list with one that gives Everyone the named rights and the owner
// full rights. The rights are an SDDL code: L"FR" gives "D:(A;OICI;FR;;;WD)(A;OICI;FA;;;OW)". OICI
// passes both entries on to files and folders inside.
void grantEveryone(const std::wstring& path, const wchar_t* rights) {
    std::wstring text = std::wstring(L"D:(A;OICI;") + rights + L";;;WD)(A;OICI;FA;;;OW)";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1,
                                                                     &descriptor, nullptr));
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
    // Only the access list is set; the owner stays. The list points into the descriptor, which
    // therefore must not be freed before this call.
    ASSERT_EQ(SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl, nullptr),
              static_cast<DWORD>(ERROR_SUCCESS));
    LocalFree(descriptor);
}

} // namespace

// A second run's folder is never the first one's: even our own private folder is refused.
TEST_F(WindowsFiles, PrivateFolderIsCreatedOnceAndThenRefused) {
    std::wstring folder = at(L"private");
    ASSERT_EQ(platformMakePrivateDirectory(utf16(folder)), 0u);
    EXPECT_EQ(attributesOf(utf16(folder)) & ATTRIBUTE_DIRECTORY, ATTRIBUTE_DIRECTORY);
    writeText(folder + L"\\inside.txt", "ours");
    EXPECT_EQ(platformMakePrivateDirectory(utf16(folder)), static_cast<uint32_t>(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(readText(folder + L"\\inside.txt"), "ours");
    EXPECT_EQ(platformCheckPrivateDirectory(utf16(folder)), 0u) << "fit to be an ancestor";
}

namespace {

// What a folder's list grants to anyone but this process's user, SYSTEM and the Administrators (who
// may take any file all the same), as SID texts; "owner ..." when someone else owns it, and "no
// user" when the list grants the user nothing.
std::vector<std::string> grantsToOthers(const std::wstring& path) {
    std::vector<std::string> others;
    HANDLE token = nullptr;
    // GetTokenInformation puts the SID behind the TOKEN_USER structure in the same buffer, so
    // there has to be room for the longest one.
    alignas(DWORD) BYTE buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD length = 0;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) ||
        !GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &length)) {
        ADD_FAILURE() << "no token user: " << GetLastError();
        return others;
    }
    CloseHandle(token);
    // Points into the buffer, so it outlives the closed token but not this function.
    PSID user = reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid;
    // LocalFree accepts null, so the failed conversion, which gives "?", needs no branch of its
    // own.
    auto text = [](PSID sid) {
        LPSTR converted = nullptr;
        std::string result = ConvertSidToStringSidA(sid, &converted) ? converted : "?";
        LocalFree(converted);
        return result;
    };
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr, &dacl,
                              nullptr, &descriptor) != ERROR_SUCCESS) {
        ADD_FAILURE() << "no access list for the folder";
        return others;
    }
    // A missing list grants everyone full access, unlike an empty one, which grants nothing. The
    // loop below is skipped for it.
    if (dacl == nullptr) {
        others.push_back("no list: everyone");
    }
    if (owner == nullptr || !EqualSid(owner, user)) {
        others.push_back("owner " + (owner == nullptr ? std::string("none") : text(owner)));
    }
    bool userGranted = false;
    for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
        ACE_HEADER* header = nullptr;
        if (!GetAce(dacl, i, reinterpret_cast<void**>(&header))) {
            others.push_back("unreadable entry");
            continue;
        }
        if (header->AceType == ACCESS_DENIED_ACE_TYPE) {
            continue; // denying takes nothing away from the owner-only promise
        }
        // An entry of a kind not decoded here is reported, so an unfamiliar way of granting cannot
        // pass unnoticed.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
            others.push_back("entry of type " + std::to_string(header->AceType));
            continue;
        }
        // SidStart is only the first DWORD of the SID, which is stored in place at the end of the
        // entry, so its address is the SID's.
        PSID sid = &reinterpret_cast<ACCESS_ALLOWED_ACE*>(header)->SidStart;
        if (EqualSid(sid, user)) {
            userGranted = true;
        } else if (!IsWellKnownSid(sid, WinLocalSystemSid) &&
                   !IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) {
            others.push_back(text(sid));
        }
    }
    if (!userGranted) {
        others.push_back("no user");
    }
    // The owner, the list and the SIDs in its entries point into this descriptor; the results are
    // copies and outlive it.
    LocalFree(descriptor);
    return others;
}

} // namespace

TEST_F(WindowsFiles, PrivateFolderGrantsNobodyElse) {
    std::wstring folder = at(L"private");
    ASSERT_EQ(platformMakePrivateDirectory(utf16(folder)), 0u);
    EXPECT_EQ(grantsToOthers(folder), std::vector<std::string>{});
    // The check sees another trustee: the same folder opened to everyone fails it.
    grantEveryone(folder, L"FR");
    std::vector<std::string> opened = grantsToOthers(folder);
    EXPECT_NE(std::find(opened.begin(), opened.end(), "S-1-1-0"), opened.end()) << opened.size();
}

// The mandatory label of a path: the answer of the query, its level, and whether it forbids writing
// up; level 0 when it has none.
struct Label {
    // The error code of the query. It has to be looked at first, because a failed query also
    // leaves level 0.
    DWORD query;
    DWORD level;
    bool noWriteUp;
};

Label labelOf(const std::wstring& path) {
    PACL sacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // The query runs inside the initialiser and its result becomes the first field, while the
    // other two start as "no label".
    Label label = {GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, LABEL_SECURITY_INFORMATION, nullptr,
                                         nullptr, nullptr, &sacl, &descriptor),
                   0, false};
    for (DWORD i = 0; label.query == ERROR_SUCCESS && sacl != nullptr && i < sacl->AceCount; ++i) {
        ACE_HEADER* header = nullptr;
        if (GetAce(sacl, i, reinterpret_cast<void**>(&header)) &&
            header->AceType == SYSTEM_MANDATORY_LABEL_ACE_TYPE) {
            auto* ace = reinterpret_cast<SYSTEM_MANDATORY_LABEL_ACE*>(header);
            PSID sid = &ace->SidStart;
            // The last part of a label's SID is the integrity level. High is S-1-16-12288: one
            // sub-authority, so index 0 gives 12288, which is SECURITY_MANDATORY_HIGH_RID.
            label.level = *GetSidSubAuthority(sid, *GetSidSubAuthorityCount(sid) - 1);
            label.noWriteUp = (ace->Mask & SYSTEM_MANDATORY_LABEL_NO_WRITE_UP) != 0;
        }
    }
    // After a failed query there may be no descriptor to free.
    if (descriptor != nullptr)
        LocalFree(descriptor);
    return label;
}

// Wine's ntdll.dll exports this function and the one of Windows does not.
bool underWine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// An elevated parent's folder, and everything made in it, carries its integrity level, so that no
// process of the same user at a lower level may write there; an unelevated parent's carries none.
// Wine takes the label at creation but answers "access denied" to every query of a file's label:
// there that exact answer is what is expected.
TEST_F(WindowsFiles, ElevatedFoldersAreLabelledAndPassTheLabelOn) {
    ASSERT_EQ(makeLabelledPrivateDirectory(utf16(at(L"high")), SECURITY_MANDATORY_HIGH_RID), 0u);
    writeText(at(L"high\\inside.dll"), "x");
    ASSERT_EQ(makeLabelledPrivateDirectory(utf16(at(L"plain")), 0), 0u);
    if (underWine()) {
        EXPECT_EQ(labelOf(at(L"high")).query, static_cast<DWORD>(ERROR_ACCESS_DENIED));
        return;
    }
    for (const std::wstring& path : {at(L"high"), at(L"high\\inside.dll")}) {
        Label label = labelOf(path);
        EXPECT_EQ(label.level, static_cast<DWORD>(SECURITY_MANDATORY_HIGH_RID)) << path;
        EXPECT_TRUE(label.noWriteUp) << path;
    }
    EXPECT_EQ(labelOf(at(L"plain")).level, 0u);
}

TEST_F(WindowsFiles, ForeignOrOddEntriesAreRefusedAndLeftAsTheyWere) {
    std::wstring file = at(L"file");
    writeText(file, "not a folder");
    EXPECT_EQ(platformMakePrivateDirectory(utf16(file)), static_cast<uint32_t>(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(platformCheckPrivateDirectory(utf16(file)), static_cast<uint32_t>(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(readText(file), "not a folder");

    std::wstring shared = at(L"shared");
    ASSERT_TRUE(CreateDirectoryW(shared.c_str(), nullptr));
    writeText(shared + L"\\planted.dll", "theirs");
    grantEveryone(shared, L"FA");
    EXPECT_EQ(platformMakePrivateDirectory(utf16(shared)), static_cast<uint32_t>(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(platformCheckPrivateDirectory(utf16(shared)), static_cast<uint32_t>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(readText(shared + L"\\planted.dll"), "theirs");

    std::wstring missingParent = at(L"no\\such");
    EXPECT_EQ(platformMakePrivateDirectory(utf16(missingParent)),
              static_cast<uint32_t>(ERROR_PATH_NOT_FOUND));
}

// The folder the build makes Unix links in, as Wine's drive Z: shows it; empty when not run by ctest.
static std::wstring unixLinksFolder() {
    const char* unixFolder = getenv("BRALIX_TEST_UNIX_LINKS");
    if (unixFolder == nullptr)
        return L"";
    std::wstring folder = L"Z:";
    // Turns the path into one on drive Z:, so "/build/links" becomes "Z:\build\links".
    for (const char* c = unixFolder; *c != '\0'; ++c)
        folder += *c == '/' ? L'\\' : static_cast<wchar_t>(*c);
    return folder;
}

TEST(WindowsPrivateFolder, LinkInItsPlaceIsRefused) {
    // The build makes <folder>/link -> target on the Unix side; Wine's drive Z: is the Unix root.
    std::wstring folder = unixLinksFolder();
    ASSERT_FALSE(folder.empty()) << "run through ctest, which makes the link";
    std::wstring link = folder + L"\\link";
    ASSERT_EQ(attributesOf(utf16(link)) & ATTRIBUTE_REPARSE_POINT, ATTRIBUTE_REPARSE_POINT);
    EXPECT_EQ(platformMakePrivateDirectory(utf16(link)), static_cast<uint32_t>(ERROR_ALREADY_EXISTS));
    EXPECT_NE(platformCheckPrivateDirectory(utf16(link)), 0u);
    EXPECT_EQ(attributesOf(utf16(link)) & ATTRIBUTE_REPARSE_POINT, ATTRIBUTE_REPARSE_POINT);
}

TEST_F(WindowsFiles, FolderOthersMayOnlyReadIsPrivate) {
    std::wstring plain = at(L"plain");
    ASSERT_TRUE(CreateDirectoryW(plain.c_str(), nullptr));
    grantEveryone(plain, L"FR");
    EXPECT_EQ(platformCheckPrivateDirectory(utf16(plain)), 0u);
}

TEST_F(WindowsFiles, CreateDirectoryOutcomes) {
    std::wstring folder = at(L"made");
    EXPECT_EQ(platformCreateDirectory(0, utf16(folder)), 0u);
    EXPECT_EQ(platformCreateDirectory(0, utf16(folder)), ERROR_EXISTS);
    EXPECT_EQ(platformCreateDirectory(0, utf16(at(L"no\\such"))),
              static_cast<uint32_t>(ERROR_PATH_NOT_FOUND));
}

TEST_F(WindowsFiles, CreateFileReplacesAnExistingOne) {
    std::wstring file = at(L"twice.txt");
    writeText(file, "first and longer");
    writeText(file, "second");
    EXPECT_EQ(readText(file), "second");
    FileHandle handle = 0;
    EXPECT_EQ(platformCreateFile(0, utf16(at(L"no\\such\\file")), &handle),
              static_cast<uint32_t>(ERROR_PATH_NOT_FOUND));
}

TEST_F(WindowsFiles, AttributesTellNotFoundFromFailed) {
    writeText(at(L"file"), "x");
    ASSERT_TRUE(CreateDirectoryW(at(L"folder").c_str(), nullptr));
    struct Case {
        std::wstring path;
        uint32_t expected;
    };
    for (const Case& c : std::vector<Case>{
             {at(L"missing"), ATTRIBUTES_NOT_FOUND},
             {at(L"missing\\below"), ATTRIBUTES_NOT_FOUND},
             {at(L"bad<name>"), QUERY_FAILED},
         }) {
        SCOPED_TRACE(testing::Message() << c.path);
        EXPECT_EQ(attributesOf(utf16(c.path)), c.expected);
    }
    EXPECT_EQ(attributesOf(utf16(at(L"file"))) & ATTRIBUTE_DIRECTORY, 0u);
    EXPECT_EQ(attributesOf(utf16(at(L"folder"))) & ATTRIBUTE_DIRECTORY, ATTRIBUTE_DIRECTORY);
}

TEST_F(WindowsFiles, ListingDeletingAndRemoving) {
    writeText(at(L"a.txt"), "a");
    writeText(at(L"..dots"), "dots");
    ASSERT_TRUE(CreateDirectoryW(at(L"sub").c_str(), nullptr));
    std::vector<std::u16string> names;
    char16_t name[LISTING_NAME_CAPACITY];
    FolderCursor cursor = 0;
    ASSERT_EQ(platformOpenFolder(0, utf16(scratch), &cursor), 0u);
    ListingHandle listing = 0;
    ASSERT_EQ(platformListFolder(cursor, &listing, name), 0u);
    PlatformError next = 0;
    do {
        names.emplace_back(name);
    } while ((next = platformFindNext(listing, name)) == 0);
    EXPECT_EQ(next, ERROR_LISTING_END);
    platformFindClose(listing);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::u16string>{u".", u"..", u"..dots", u"a.txt", u"sub"}));
    FolderCursor missing = 0;
    EXPECT_NE(platformOpenFolder(0, utf16(at(L"missing")), &missing), 0u);

    EXPECT_NE(platformRemoveDirectory(utf16(scratch)), 0u); // not empty
    EXPECT_EQ(platformDeleteEntry(cursor, u"a.txt"), 0u);
    EXPECT_NE(platformDeleteEntry(cursor, u"a.txt"), 0u);
    EXPECT_EQ(entryAttributesOf(cursor, u"a.txt"), ATTRIBUTES_NOT_FOUND);
    EXPECT_EQ(platformRemoveSubfolder(cursor, u"sub"), 0u);
    platformCloseFolder(cursor);
}

// Names Win32 parsing would change ("x." loses its dot) and paths past MAX_PATH (Wine's own limit is
// the Unix one, so not much further here): the cursor hands the
// system \\?\ paths as they stand.
TEST_F(WindowsFiles, CursorTakesLiteralNamesAndLongPaths) {
    std::wstring deep = L"\\\\?\\" + scratch;
    std::wstring part(200, L'n');
    for (int level = 0; level < 12; ++level) {
        deep += L"\\" + part;
        ASSERT_TRUE(CreateDirectoryW(deep.c_str(), nullptr)) << level;
    }
    HANDLE file = CreateFileW((deep + L"\\x.").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    CloseHandle(file);
    FolderCursor cursor = 0;
    ASSERT_EQ(platformOpenFolder(0, utf16(scratch), &cursor), 0u);
    std::u16string name(part.begin(), part.end());
    for (int level = 0; level < 12; ++level) {
        ASSERT_EQ(platformEnterFolder(cursor, name.c_str()), 0u) << level;
    }
    EXPECT_EQ(entryAttributesOf(cursor, u"x.") & ATTRIBUTE_DIRECTORY, 0u);
    EXPECT_EQ(platformDeleteEntry(cursor, u"x."), 0u);
    for (int level = 0; level < 12; ++level) {
        ASSERT_EQ(platformLeaveFolder(cursor), 0u) << level;
        EXPECT_EQ(platformRemoveSubfolder(cursor, name.c_str()), 0u) << level;
    }
    platformCloseFolder(cursor);
}

// ---- a way nobody else can change ------------------------------------------------------------------

namespace {

// The text form of the current user's SID, for putting into SDDL. Both the token's buffer and the
// converted text are temporary, so a copy is returned.
std::wstring ownSid() {
    HANDLE token = nullptr;
    EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    alignas(TOKEN_USER) BYTE buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD length = 0;
    EXPECT_TRUE(GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &length));
    CloseHandle(token);
    wchar_t* text = nullptr;
    EXPECT_TRUE(ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text));
    std::wstring sid = text;
    LocalFree(text);
    return sid;
}

// An SDDL text with "ME" standing for the current user, judged as an entry on the way.
bool judge(const std::wstring& sddl, WayEntryKind kind, bool wine) {
    std::wstring text = sddl;
    std::wstring me = ownSid();
    // The search goes on behind the inserted SID, so text just put in is not searched again.
    // "O:MED:" becomes "O:", the user's SID and "D:".
    for (size_t at = text.find(L"ME"); at != std::wstring::npos; at = text.find(L"ME", at + me.size())) {
        text.replace(at, 2, me);
    }
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1,
                                                                     &descriptor, nullptr))
        << text;
    // The failed expectation above is recorded already; this keeps the calls below from working on
    // null.
    if (descriptor == nullptr) {
        return false;
    }
    PSID owner = nullptr;
    PACL dacl = nullptr;
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    EXPECT_TRUE(GetSecurityDescriptorOwner(descriptor, &owner, &defaulted));
    EXPECT_TRUE(GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
    PSID user = nullptr;
    EXPECT_TRUE(ConvertStringSidToSidW(me.c_str(), &user));
    // An SDDL text without a "D:" part gives a descriptor with no list present, which is passed on
    // as null, as in the case "O:ME".
    bool trusted = isTrustedWayEntry(owner, present ? dacl : nullptr, user, kind, wine);
    LocalFree(user);
    // Only now, because owner and dacl point into the descriptor.
    LocalFree(descriptor);
    return trusted;
}

// A string literal and not a constant, so that it joins with the literals around it in the table.
#define TRUSTED_INSTALLER L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"
// Full rights for SYSTEM and the Administrators. The cases that have a list begin with these two
// entries, so a verdict turns on the owner and on what follows them.
#define ADMINISTRATION L"(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"

struct WayEntryCase {
    const wchar_t* name;
    const wchar_t* sddl;
    // A link is judged more strictly: others may hold 0x6 on a folder, which adds files and
    // folders, but on a link 0x2 alone is refused.
    WayEntryKind kind;
    // Handed in and not detected, so both sets of rules are tested on either system. It matters
    // for Everyone: 0x1301ff on a folder passes with true and fails with false, and on a link it
    // fails even with true.
    bool wine;
    bool trusted;
};

// Rights in hex where they matter: 0x2 adds a file, 0x4 a folder, 0x40 deletes a child, 0x100 writes
// attributes, 0x10000 deletes, 0x40000 writes the DACL, 0x80000 the owner.
const WayEntryCase WAY_ENTRY_CASES[] = {
    {L"a profile folder", L"O:MED:" ADMINISTRATION L"(A;OICI;FA;;;ME)", WAY_FOLDER, false, true},
    {L"the system drive's root",
     L"O:" TRUSTED_INSTALLER L"D:" ADMINISTRATION L"(A;OICI;0x1200a9;;;BU)"
     L"(A;OICIIO;0x1301bf;;;AU)(A;;0x4;;;AU)",
     WAY_FOLDER, false, true},
    {L"owned by SYSTEM", L"O:SYD:" ADMINISTRATION, WAY_FOLDER, false, true},
    {L"owned by the Administrators", L"O:BAD:" ADMINISTRATION, WAY_FOLDER, false, true},
    {L"owned by another user", L"O:S-1-5-21-1-2-3-1001D:" ADMINISTRATION, WAY_FOLDER, false, false},
    {L"owned by ANONYMOUS LOGON", L"O:AND:" ADMINISTRATION, WAY_FOLDER, false, false},
    {L"... under Wine as well", L"O:AND:" ADMINISTRATION, WAY_FOLDER, true, false},
    {L"others may only read", L"O:MED:" ADMINISTRATION L"(A;OICI;FR;;;WD)(A;;0x1200a9;;;BU)", WAY_FOLDER,
     false, true},
    {L"others may add files and folders", L"O:MED:" ADMINISTRATION L"(A;;0x6;;;WD)", WAY_FOLDER, false, true},
    {L"others may delete a child", L"O:MED:" ADMINISTRATION L"(A;;0x40;;;WD)", WAY_FOLDER, false, false},
    {L"others may delete it", L"O:MED:" ADMINISTRATION L"(A;;0x10000;;;AU)", WAY_FOLDER, false, false},
    {L"others may write its DACL", L"O:MED:" ADMINISTRATION L"(A;;0x40000;;;BU)", WAY_FOLDER, false, false},
    {L"others may take it", L"O:MED:" ADMINISTRATION L"(A;;0x80000;;;BU)", WAY_FOLDER, false, false},
    {L"others may write its attributes", L"O:MED:" ADMINISTRATION L"(A;;0x100;;;BU)", WAY_FOLDER, false,
     false},
    {L"others hold GENERIC_WRITE", L"O:MED:" ADMINISTRATION L"(A;;GW;;;BU)", WAY_FOLDER, false, false},
    {L"others hold GENERIC_ALL", L"O:MED:" ADMINISTRATION L"(A;;GA;;;BU)", WAY_FOLDER, false, false},
    {L"another user holds full rights", L"O:MED:" ADMINISTRATION L"(A;;FA;;;S-1-5-21-1-2-3-1001)", WAY_FOLDER,
     false, false},
    {L"full rights only for what is made inside", L"O:MED:" ADMINISTRATION L"(A;OICIIO;FA;;;WD)", WAY_FOLDER,
     false, true},
    {L"denied to others", L"O:MED:" ADMINISTRATION L"(D;;FA;;;WD)", WAY_FOLDER, false, true},
    {L"TrustedInstaller, CREATOR OWNER and OWNER RIGHTS",
     L"O:MED:" ADMINISTRATION L"(A;;FA;;;" TRUSTED_INSTALLER L")(A;;FA;;;CO)(A;;FA;;;S-1-3-4)", WAY_FOLDER,
     false, true},
    {L"no DACL: everyone may do anything", L"O:ME", WAY_FOLDER, false, false},
    {L"Everyone may write, under Wine: maybe sticky", L"O:MED:" ADMINISTRATION L"(A;OICI;0x1301ff;;;WD)",
     WAY_FOLDER, true, true},
    {L"... not on Windows", L"O:MED:" ADMINISTRATION L"(A;OICI;0x1301ff;;;WD)", WAY_FOLDER, false, false},
    {L"... nor on a link", L"O:MED:" ADMINISTRATION L"(A;OICI;0x1301ff;;;WD)", WAY_LINK, true, false},
    {L"another Unix user may write, under Wine", L"O:MED:" ADMINISTRATION L"(A;;0x1f01ff;;;AN)", WAY_FOLDER,
     true, false},
    {L"a link others may only read", L"O:MED:" ADMINISTRATION L"(A;;FR;;;WD)", WAY_LINK, false, true},
    {L"a link others may write to", L"O:MED:" ADMINISTRATION L"(A;;0x2;;;WD)", WAY_LINK, false, false},
};

} // namespace

TEST(WindowsTrustedWay, OwnerAndRightsOfAnEntryOnTheWay) {
    for (const WayEntryCase& c : WAY_ENTRY_CASES) {
        // The name is narrowed unit by unit for the failure message, which works because the names
        // are plain ASCII.
        EXPECT_EQ(judge(c.sddl, c.kind, c.wine), c.trusted) << std::string(c.name, c.name + wcslen(c.name));
    }
}

// The prefix's own temporary folder is the user's all the way; a file on the way leads nowhere; a
// folder open to everyone is refused by name, but under Wine, where it may be a sticky folder's.
TEST_F(WindowsFiles, WayThroughTheTemporaryFolder) {
    char untrusted[512] = "";
    EXPECT_EQ(platformCheckTrustedPath(utf16(scratch), untrusted, sizeof untrusted), 0u) << untrusted;
    std::wstring slashes = scratch + L"\\";
    std::replace(slashes.begin(), slashes.end(), L'\\', L'/');
    EXPECT_EQ(platformCheckTrustedPath(utf16(slashes), untrusted, sizeof untrusted), 0u) << untrusted;
    writeText(at(L"file"), "x");
    EXPECT_EQ(platformCheckTrustedPath(utf16(at(L"file\\below")), untrusted, sizeof untrusted), 0u);

    std::wstring open = at(L"open");
    ASSERT_TRUE(CreateDirectoryW(open.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW((open + L"\\below").c_str(), nullptr));
    grantEveryone(open, L"FA");
    PlatformError error = platformCheckTrustedPath(utf16(open + L"\\below"), untrusted, sizeof untrusted);
    bool trusted = error == 0;
    EXPECT_EQ(trusted, underWine());
    if (!trusted) {
        EXPECT_EQ(std::string(untrusted), std::string(open.begin(), open.end()));
        EXPECT_EQ(error, static_cast<uint32_t>(ERROR_ACCESS_DENIED));
    }
}

// A Unix link on the way, made by the build, leads to a folder of the same tree: Wine shows it as the
// folder it leads to, whose way is judged.
TEST(WindowsTrustedWay, LinkOnTheWayLeadsToAFolderJudgedToo) {
    std::wstring folder = unixLinksFolder();
    ASSERT_FALSE(folder.empty()) << "run through ctest, which makes the link";
    char untrusted[512] = "";
    EXPECT_EQ(platformCheckTrustedPath(utf16(folder + L"\\link"), untrusted, sizeof untrusted), 0u)
        << untrusted;
}

TEST(WindowsFolders, TempPathAndUserFolders) {
    char16_t temp[MAX_PATH + 1];
    uint32_t length = 0;
    ASSERT_EQ(platformTempPath(temp, MAX_PATH + 1, &length), 0u);
    ASSERT_GT(length, 0u);
    EXPECT_EQ(temp[length - 1], u'\\');
    EXPECT_EQ(temp[length], u'\0');
    char16_t tooSmall[2] = {u'\0', u'\0'};
    uint32_t needed = 0;
    EXPECT_EQ(platformTempPath(tooSmall, 2, &needed), ERROR_DOES_NOT_FIT);
    EXPECT_EQ(needed, length + 1); // NUL included
    EXPECT_EQ(tooSmall[0], u'\0');

    for (int folder : {FOLDER_PROFILE, FOLDER_LOCAL_APPDATA}) {
        char16_t path[FOLDER_CAPACITY];
        ASSERT_EQ(platformFolderPath(folder, path), 0u);
        EXPECT_EQ(attributesOf(path) & ATTRIBUTE_DIRECTORY, ATTRIBUTE_DIRECTORY);
    }
}

#endif
