#include "launcher_file.h"

#include "archive.h"
#include "error.h"
#include "files.h"
#include "format/file_time.h"
#include "resources.h"
#include "text.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <xxhash.h>

namespace fs = std::filesystem;

namespace {

constexpr size_t CHUNK = 1 << 20;

// Seconds since 1970 as a FILETIME (100 ns units since 1601).
uint64_t fileTime(uint32_t seconds) {
    return (static_cast<uint64_t>(seconds) + UNIX_EPOCH_IN_FILE_TIME_SECONDS) * FILE_TIME_UNITS_PER_SECOND;
}

Bytes readStub(const fs::path& path, Target target) {
    std::ifstream in(path, std::ios::binary);
    std::error_code error;
    if (!in || !fs::is_regular_file(path, error))
        throw PackError("the " + std::string(targetName(target)) + " launcher stub " + quoteName(path) +
                        " is missing: install the " + targetName(target) + " build beside the packer");
    Bytes stub((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        throw PackError("cannot read " + quoteName(path) + ": " + std::strerror(errno));
    return stub;
}

struct HashState {
    XXH3_state_t* state = XXH3_createState();
    ~HashState() { XXH3_freeState(state); }
};

[[noreturn]] void failWrite(const fs::path& file) {
    throw PackError("cannot write " + quoteName(file) + ": " + std::strerror(errno));
}

} // namespace

fs::path stubPath(Target target) {
    return packerInstallFolder() / "lib" / "bralix" / targetName(target) /
           (target == Target::Windows ? "bralix-stub.exe" : "bralix-stub");
}

LauncherPlan prepareLauncher(const LauncherInput& input) {
    fs::path path = stubPath(input.target);
    LauncherPlan plan =
        planLauncher(readStub(path, input.target), input.target, quoteName(path), BRALIX_PACK_VERSION);
    if (input.target == Target::Windows) {
        const CarriedTexts& texts = input.texts;
        VersionInfo info{texts.company,
                         texts.product,
                         input.description,
                         input.copyright,
                         texts.version,
                         input.numericVersion,
                         input.sourceDateEpoch ? fileTime(*input.sourceDateEpoch) : 0};
        placeResources(&plan, {input.console, input.sourceDateEpoch.value_or(0),
                               resourceSection(static_cast<uint32_t>(plan.resourceAddress),
                                               versionResource(info), input.icon)});
    }
    return plan;
}

std::string completeLauncher(LauncherPlan* plan, LauncherInput input, const fs::path& file,
                             uint64_t archiveSize) {
    std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
    if (!out)
        failWrite(file);
    // One pass over the archive as written: its id and its part of the PE checksum.
    HashState hash;
    if (!hash.state || XXH3_64bits_reset(hash.state) != XXH_OK)
        throw PackError("xxhash: out of memory");
    PeChecksum checksum;
    std::vector<unsigned char> chunk(CHUNK);
    out.seekg(static_cast<std::streamoff>(plan->carriedAt));
    for (uint64_t left = archiveSize; left > 0;) {
        size_t n = left < chunk.size() ? static_cast<size_t>(left) : chunk.size();
        if (!out.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(n)))
            throw PackError("cannot read back " + quoteName(file) + ": it changed while it was written");
        XXH3_64bits_update(hash.state, chunk.data(), n);
        if (plan->target == Target::Windows)
            addToChecksum(&checksum, chunk.data(), n);
        left -= n;
    }
    char digits[ARCHIVE_ID_DIGITS + 1];
    std::snprintf(digits, sizeof digits, "%016llx",
                  static_cast<unsigned long long>(XXH3_64bits_digest(hash.state)));
    input.texts.archiveId = toUtf16(digits);
    Bytes tail = carriedTail(archiveSize, input.texts);
    addToChecksum(&checksum, tail.data(), tail.size());
    uint64_t padding = finishLauncher(plan, archiveSize + tail.size(), checksum);
    tail.resize(tail.size() + padding, 0);
    out.seekp(static_cast<std::streamoff>(plan->carriedAt + archiveSize));
    out.write(reinterpret_cast<const char*>(tail.data()), static_cast<std::streamsize>(tail.size()));
    out.seekp(0);
    out.write(reinterpret_cast<const char*>(plan->head.data()),
              static_cast<std::streamsize>(plan->head.size()));
    out.close();
    if (!out)
        failWrite(file);
    return digits;
}

std::string copyIntoLauncher(LauncherPlan* plan, const LauncherInput& input, const fs::path& archive,
                             const fs::path& file) {
    std::ifstream in(archive, std::ios::binary);
    if (!in)
        throw InputError("cannot read --blob " + quoteName(archive) + ": " + std::strerror(errno));
    uint64_t size = 0;
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        if (!out)
            failWrite(file);
        out.seekp(static_cast<std::streamoff>(plan->carriedAt));
        std::vector<char> chunk(CHUNK);
        while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
            out.write(chunk.data(), in.gcount());
            size += static_cast<uint64_t>(in.gcount());
            if (!out)
                failWrite(file);
        }
        if (in.bad())
            throw InputError("cannot read --blob " + quoteName(archive) + ": " + std::strerror(errno));
        // Checked before, by its size then; a file that grew meanwhile is held to the same limit.
        if (size > maxArchiveSize(plan->target))
            throw InputError("--blob " + quoteName(archive) + " grew past " +
                             groupedNumber(maxArchiveSize(plan->target)) + " bytes while it was read");
        out.close();
        if (!out)
            failWrite(file);
    }
    return completeLauncher(plan, input, file, size);
}
