// The packer's look inside a launcher over arbitrary bytes: as a whole file, the locator search, the
// table and the listing end in a result or an ArchiveFault, and what they return lies inside the
// file. The same bytes as the archive of a well-formed launcher (their table check made to match, so
// that the records are reached) are always found, and then listed or refused.
#include "fatal_return.h"
#include "inspect.h"
#include "launcher_code.h"
#include "format/locator.h"

#include "format/archive.h"
#include "payload/blob.h"

#include <cstring>
#include <vector>

namespace {

void put(std::vector<uint8_t>& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; i++)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void look(const uint8_t* data, size_t size) {
    try {
        LocatedArchive located = locateArchive(data, size);
        REQUIRE(located.offset <= size && located.size <= size - located.offset);
        archiveIdOf(data + located.offset, located.size);
        std::vector<ListedFile> files = listFiles(data + located.offset, located.size);
        listing(located, files);
    } catch (const ArchiveFault&) {
    }
}

// The bytes as the archive of a launcher laid out as the packer's stub lays it out.
std::vector<uint8_t> launcherAround(const uint8_t* data, size_t size, uint64_t* archiveAt) {
    std::vector<uint8_t> out = {0x7f, 'E', 'L', 'F'};
    out.resize(16, 0);
    *archiveAt = out.size();
    out.insert(out.end(), data, data + size);
    if (size >= ARCHIVE_HEADER_SIZE) {
        uint64_t tableSize = 0;
        memcpy(&tableSize, data, 8);
        if (tableSize <= size - ARCHIVE_HEADER_SIZE) {
            uint32_t check = tableCheck(data + ARCHIVE_HEADER_SIZE, tableSize);
            memcpy(out.data() + *archiveAt + TABLE_CHECK_OFFSET, &check, 4);
        }
    }
    while (out.size() % 8 != 0)
        out.push_back(0);
    uint64_t text = out.size();
    put(out, 'x', 2);
    put(out, 0, 2);
    uint64_t keeps = out.size();
    out.push_back(1);
    while (out.size() % 8 != 0)
        out.push_back(0);
    uint64_t at = out.size();
    out.insert(out.end(), LOCATOR_MAGIC, LOCATOR_MAGIC + LOCATOR_MAGIC_SIZE);
    put(out, LOCATOR_SIZE, 8);
    put(out, *archiveAt - at, 8);
    put(out, size, 8);
    for (int i = 0; i < LOCATOR_TEXTS; i++)
        put(out, text - at, 8);
    put(out, keeps - at, 8);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    look(data, size);
    uint64_t archiveAt = 0;
    std::vector<uint8_t> launcher = launcherAround(data, size, &archiveAt);
    LocatedArchive located = locateArchive(launcher.data(), launcher.size());
    REQUIRE(located.offset == archiveAt && located.size == size && located.settings.keepsCache);
    REQUIRE(located.settings.spec == u"x" && located.settings.archiveId == u"x");
    try {
        std::vector<ListedFile> files = listFiles(launcher.data() + archiveAt, size);
        for (const ListedFile& file : files)
            REQUIRE(!file.name.empty() && file.name.find(u'/') == std::u16string::npos);
        listing(located, files);
    } catch (const ArchiveFault&) {
    }
    return 0;
}
