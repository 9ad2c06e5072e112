// The packer's PE and ELF readers over arbitrary bytes: each returns what it read or throws its format
// error, never reads outside the bytes (AddressSanitizer), and what it returns is bounded by them.
#include "fatal_return.h"

#include "binary_read.h"

#include <cstdint>

namespace {

void readAsPe(const uint8_t* data, size_t size) {
    try {
        PeFacts facts = readPe(data, size);
        size_t names = 0;
        for (const std::string& name : facts.imports)
            names += name.size() + 1;
        REQUIRE(names <= size);
    } catch (const PeFormatError&) {
    }
}

void readAsElf(const uint8_t* data, size_t size) {
    try {
        ElfFacts facts = readElf(data, size);
        size_t names = 0;
        for (const std::string& name : facts.needed)
            names += name.size() + 1;
        REQUIRE(names <= size);
    } catch (const ElfFormatError&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    readAsPe(data, size);
    readAsElf(data, size);
    return 0;
}
