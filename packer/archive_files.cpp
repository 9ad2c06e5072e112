// The archive's files: the shell around composeArchive, which reads the entries' sources and writes
// the archive file, and the id of an archive file.
#include "archive.h"

#include "error.h"
#include "files.h"
#include "inspect.h"
#include "text.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

ArchiveSummary writeArchive(const std::vector<PackEntry>& entries, const Compression& compression,
                            const std::filesystem::path& destination, const Progress& progress,
                            const std::optional<ArchiveLimit>& limit, uint64_t offset) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(openFile(destination, "wb"), std::fclose);
    if (!file)
        throw PackError("cannot create " + quoteName(destination) + ": " + lastErrorText());
    auto failed = [&destination]() {
        throw PackError("cannot write " + quoteName(destination) + ": " + std::strerror(errno));
    };
    // What comes before the archive (a launcher's stub) is written later, over the hole this leaves;
    // it is far below what a long holds on every host.
    if (offset > 0 && std::fseek(file.get(), static_cast<long>(offset), SEEK_SET) != 0)
        failed();
    ArchiveSink sink{[&](const void* data, size_t size) {
                         if (std::fwrite(data, 1, size, file.get()) != size)
                             failed();
                     },
                     // At most the stub's size and a header's offset: a long holds it on every host.
                     [&](uint64_t at, const void* data, size_t size) {
                         if (std::fseek(file.get(), static_cast<long>(offset + at), SEEK_SET) != 0 ||
                             std::fwrite(data, 1, size, file.get()) != size)
                             failed();
                     }};
    std::unique_ptr<std::ifstream> in;
    OpenEntry open = [&in](const PackEntry& entry) -> EntryReader {
        in = std::make_unique<std::ifstream>(entry.source, std::ios::binary);
        if (!*in)
            throw InputError("cannot read " + quoteName(entry.source) + ": " + std::strerror(errno));
        return [&in, &entry](unsigned char* buffer, size_t size) {
            in->read(reinterpret_cast<char*>(buffer), static_cast<std::streamsize>(size));
            if (in->bad())
                throw InputError("cannot read " + quoteName(entry.source) + ": " + std::strerror(errno));
            return static_cast<size_t>(in->gcount());
        };
    };
    ArchiveSummary summary = composeArchive(entries, compression, sink, open, progress, limit);
    if (std::fflush(file.get()) != 0 || std::ferror(file.get()))
        failed();
    if (std::fclose(file.release()) != 0)
        failed();
    return summary;
}

std::string archiveId(const std::filesystem::path& archive) {
    try {
        MappedFile file(archive);
        return archiveIdOf(file.data, file.size);
    } catch (const ReadFailure& failure) {
        throw PackError("cannot read " + quoteName(archive) + ": " +
                        (failure.notRegular ? std::string("not a regular file") : failure.reason));
    }
}
