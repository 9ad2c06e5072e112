// The launcher's check of an archive's file table, timed alone over the archive given: prints the
// table's size in bytes and the median time of one check in nanoseconds. Built from the launcher's
// own src/payload/blob.cpp, at the launcher's optimisation level.
#include "payload/blob.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <vector>

void fatalNoBlobHeader() {
    std::fputs("table-check: not an archive whose table passes its check\n", stderr);
    std::exit(1);
}

namespace {

uint64_t now() {
    timespec at;
    clock_gettime(CLOCK_MONOTONIC, &at);
    return static_cast<uint64_t>(at.tv_sec) * 1000000000u + static_cast<uint64_t>(at.tv_nsec);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: table-check ARCHIVE\n", stderr);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::vector<unsigned char> archive((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // openBlob itself checks the table once: a mismatch ends here.
    BlobReader reader = openBlob(archive.data(), archive.size());
    std::vector<uint64_t> times;
    volatile uint32_t sink = 0;
    for (int run = 0; run < 201; run++) {
        uint64_t start = now();
        sink = sink + tableCheck(reader.cursor, reader.headerSize);
        times.push_back(now() - start);
    }
    std::sort(times.begin(), times.end());
    std::printf("%llu %llu\n", static_cast<unsigned long long>(reader.headerSize),
                static_cast<unsigned long long>(times[times.size() / 2]));
    return 0;
}
