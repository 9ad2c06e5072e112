#include "stub.h"

#include "error.h"
#include "format/locator.h"
#include "format/stub.h"
#include "text.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace {

uint64_t get(const Bytes& data, uint64_t at, int bytes) {
    return getLittleEndian(data, at, bytes);
}

void put(Bytes& data, uint64_t at, uint64_t value, int bytes) {
    putLittleEndian(data, at, value, bytes);
}

void append(Bytes& data, uint64_t value, int bytes) {
    data.resize(data.size() + bytes);
    put(data, data.size() - bytes, value, bytes);
}

uint64_t alignUp(uint64_t value, uint64_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

[[noreturn]] void unusable(const std::string& name, const std::string& why) {
    throw InputError("the launcher stub " + name + " " + why +
                     ": install the stubs that were built with this bralix-pack beside it");
}

// The one stub record, by its magic.
uint64_t findRecord(const Bytes& stub, const std::string& name) {
    std::string_view bytes(reinterpret_cast<const char*>(stub.data()), stub.size());
    std::string_view magic(reinterpret_cast<const char*>(STUB_MAGIC), STUB_MAGIC_SIZE);
    size_t at = bytes.find(magic);
    if (at == std::string_view::npos || stub.size() - at < STUB_RECORD_SIZE)
        unusable(name, "holds no stub record: it is not a launcher stub of bralix-pack");
    if (bytes.find(magic, at + 1) != std::string_view::npos)
        unusable(name, "holds two stub records");
    return at;
}

void checkStamp(const Bytes& stub, uint64_t record, const std::string& name, const std::string& release) {
    uint32_t format = static_cast<uint32_t>(get(stub, record + STUB_FORMAT_AT, 4));
    const char* text = reinterpret_cast<const char*>(stub.data() + record + STUB_RELEASE_AT);
    std::string built(text, strnlen(text, STUB_RELEASE_SIZE));
    if (format != STUB_FORMAT || built != release)
        unusable(name, "was built for bralix-pack " + quoteName(built) + " (stub format " +
                           std::to_string(format) + "), this is bralix-pack " + quoteName(release) +
                           " (stub format " + std::to_string(STUB_FORMAT) + ")");
    if (get(stub, record + STUB_OFFSET_AT, 8) != 0 || get(stub, record + STUB_SIZE_AT, 8) != 0)
        unusable(name, "carries data already");
}

// ---- ELF ------------------------------------------------------------------------------------------

constexpr uint32_t PT_LOAD_TYPE = 1;
constexpr uint32_t PT_NOTE_TYPE = 4;
constexpr uint32_t PT_GNU_PROPERTY_TYPE = 0x6474E553;
constexpr uint32_t SEGMENT_READ = 4;
constexpr uint64_t ELF_PAGE = 4096;
constexpr uint64_t PROGRAM_HEADER_SIZE = 56;

struct ElfSegment {
    uint32_t type;
    uint64_t offset, address, fileSize, memorySize, align;
};

ElfSegment segmentAt(const Bytes& stub, uint64_t at) {
    return {static_cast<uint32_t>(get(stub, at, 4)),
            get(stub, at + 8, 8),
            get(stub, at + 16, 8),
            get(stub, at + 32, 8),
            get(stub, at + 40, 8),
            get(stub, at + 48, 8)};
}

void planElf(const Bytes& stub, const std::string& name, LauncherPlan* plan) {
    if (stub.size() < 64 ||
        std::memcmp(stub.data(),
                    "\x7f"
                    "ELF",
                    4) != 0 ||
        stub[4] != 2 || stub[5] != 1 || get(stub, 18, 2) != 62)
        unusable(name, "is not an x86-64 ELF file");
    uint64_t table = get(stub, 32, 8);
    uint64_t count = get(stub, 56, 2);
    if (get(stub, 54, 2) != PROGRAM_HEADER_SIZE || table > stub.size() ||
        count > (stub.size() - table) / PROGRAM_HEADER_SIZE)
        unusable(name, "has a damaged program header table");
    uint64_t end = 0, align = ELF_PAGE, base = 0;
    bool based = false, noted = false;
    // Best a note that PT_GNU_PROPERTY maps as well: nothing is lost with its header.
    uint64_t propertyAt = UINT64_MAX;
    for (uint64_t i = 0; i < count; i++)
        if (get(stub, table + i * PROGRAM_HEADER_SIZE, 4) == PT_GNU_PROPERTY_TYPE)
            propertyAt = get(stub, table + i * PROGRAM_HEADER_SIZE + 8, 8);
    for (uint64_t i = 0; i < count; i++) {
        ElfSegment segment = segmentAt(stub, table + i * PROGRAM_HEADER_SIZE);
        if (segment.type == PT_LOAD_TYPE) {
            end = std::max(end, segment.address + segment.memorySize);
            align = std::max(align, segment.align);
            if (segment.offset == 0) {
                base = segment.address;
                based = true;
            }
        } else if (segment.type == PT_NOTE_TYPE &&
                   !(noted &&
                     segmentAt(stub, table + plan->noteIndex * PROGRAM_HEADER_SIZE).offset == propertyAt)) {
            plan->noteIndex = static_cast<uint32_t>(i);
            noted = true;
        }
    }
    if (!based || !noted || (align & (align - 1)) != 0)
        unusable(name,
                 "has no PT_NOTE header to carry the archive's segment, or no segment that maps its headers");
    plan->headersAt = table;
    plan->segmentAlign = align;
    // Both page-aligned, so that the offset and the address agree modulo the alignment.
    plan->carriedAt = alignUp(stub.size(), align);
    plan->carriedAddress = alignUp(end, align) - base;
    plan->head = stub;
    plan->head.resize(plan->carriedAt, 0);
}

void finishElf(LauncherPlan* plan, uint64_t size) {
    Bytes& head = plan->head;
    uint64_t table = plan->headersAt;
    uint64_t count = get(head, 56, 2);
    std::vector<Bytes> entries;
    for (uint64_t i = 0; i < count; i++)
        if (i != plan->noteIndex)
            entries.emplace_back(head.begin() + table + i * PROGRAM_HEADER_SIZE,
                                 head.begin() + table + (i + 1) * PROGRAM_HEADER_SIZE);
    // The loadable segments stay in ascending order of address: the new one, the highest, goes right
    // after the last of them.
    size_t after = 0;
    for (size_t i = 0; i < entries.size(); i++)
        if (get(entries[i], 0, 4) == PT_LOAD_TYPE)
            after = i + 1;
    Bytes segment(PROGRAM_HEADER_SIZE, 0);
    uint64_t base = 0;
    for (const Bytes& entry : entries)
        if (get(entry, 0, 4) == PT_LOAD_TYPE && get(entry, 8, 8) == 0)
            base = get(entry, 16, 8);
    put(segment, 0, PT_LOAD_TYPE, 4);
    put(segment, 4, SEGMENT_READ, 4);
    put(segment, 8, plan->carriedAt, 8);
    put(segment, 16, base + plan->carriedAddress, 8);
    put(segment, 24, base + plan->carriedAddress, 8);
    put(segment, 32, size, 8);
    put(segment, 40, size, 8);
    put(segment, 48, plan->segmentAlign, 8);
    entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(after), segment);
    for (size_t i = 0; i < entries.size(); i++)
        std::copy(entries[i].begin(), entries[i].end(), head.begin() + table + i * PROGRAM_HEADER_SIZE);
}

// ---- PE -------------------------------------------------------------------------------------------

constexpr uint64_t SECTION_HEADER_SIZE = 40;
constexpr uint32_t READ_ONLY_DATA = 0x40000040; // initialised data, readable
constexpr uint32_t SUBSYSTEM_WINDOWS_GUI = 2;
constexpr uint32_t SUBSYSTEM_WINDOWS_CONSOLE = 3;
constexpr uint32_t RESOURCE_DIRECTORY = 2;
constexpr uint32_t SECURITY_DIRECTORY = 4;
// Offsets in the optional header (PE32+).
constexpr uint64_t OPT_INITIALISED_DATA = 8;
constexpr uint64_t OPT_SECTION_ALIGNMENT = 32;
constexpr uint64_t OPT_FILE_ALIGNMENT = 36;
constexpr uint64_t OPT_IMAGE_SIZE = 56;
constexpr uint64_t OPT_HEADERS_SIZE = 60;
constexpr uint64_t OPT_CHECKSUM = 64;
constexpr uint64_t OPT_SUBSYSTEM = 68;
constexpr uint64_t OPT_DIRECTORY_COUNT = 108;
constexpr uint64_t OPT_DIRECTORIES = 112;

struct PeHeaders {
    uint64_t coff, optional, sections;
    uint32_t count;
};

PeHeaders peHeaders(const Bytes& image) {
    uint64_t signature = get(image, 0x3C, 4);
    uint64_t coff = signature + 4;
    uint64_t optional = coff + 20;
    return {coff, optional, optional + get(image, coff + 16, 2),
            static_cast<uint32_t>(get(image, coff + 2, 2))};
}

void planPe(const Bytes& stub, const std::string& name, LauncherPlan* plan) {
    if (stub.size() < 0x40 || stub[0] != 'M' || stub[1] != 'Z')
        unusable(name, "is not a PE file");
    uint64_t signature = get(stub, 0x3C, 4);
    if (signature > stub.size() - 24 || std::memcmp(stub.data() + signature, "PE\0\0", 4) != 0)
        unusable(name, "is not a PE file");
    PeHeaders pe = peHeaders(stub);
    if (get(stub, pe.coff, 2) != 0x8664 || pe.optional + OPT_DIRECTORIES > stub.size() ||
        get(stub, pe.optional, 2) != 0x20B ||
        get(stub, pe.optional + OPT_DIRECTORY_COUNT, 4) <= SECURITY_DIRECTORY)
        unusable(name, "is not an x86-64 PE image");
    uint64_t sectionAlign = get(stub, pe.optional + OPT_SECTION_ALIGNMENT, 4);
    uint64_t fileAlign = get(stub, pe.optional + OPT_FILE_ALIGNMENT, 4);
    uint64_t headersSize = get(stub, pe.optional + OPT_HEADERS_SIZE, 4);
    if (sectionAlign == 0 || fileAlign == 0 ||
        pe.sections + (pe.count + 2) * SECTION_HEADER_SIZE > headersSize || headersSize > stub.size())
        unusable(name, "leaves no room for two more section headers");
    for (uint32_t directory : {RESOURCE_DIRECTORY, SECURITY_DIRECTORY})
        if (get(stub, pe.optional + OPT_DIRECTORIES + 8 * directory, 8) != 0)
            unusable(name, "holds resources or a signature already");
    uint64_t rawEnd = headersSize, imageEnd = 0;
    for (uint32_t i = 0; i < pe.count; i++) {
        uint64_t at = pe.sections + i * SECTION_HEADER_SIZE;
        uint64_t virtualSize = get(stub, at + 8, 4), address = get(stub, at + 12, 4);
        uint64_t rawSize = get(stub, at + 16, 4), rawAt = get(stub, at + 20, 4);
        if (rawSize != 0 && (rawAt < headersSize || rawAt + rawSize > stub.size()))
            unusable(name, "has a section outside the file");
        rawEnd = std::max(rawEnd, rawAt + rawSize);
        imageEnd = std::max(imageEnd, address + std::max(virtualSize, rawSize));
    }
    plan->headersAt = signature;
    plan->sectionTableAt = pe.sections;
    plan->resourceAddress = alignUp(imageEnd, sectionAlign);
    // Anything after the sections (a symbol table) is not part of the image; it is left out.
    plan->head.assign(stub.begin(), stub.begin() + static_cast<std::ptrdiff_t>(rawEnd));
    plan->head.resize(alignUp(rawEnd, fileAlign), 0);
    put(plan->head, pe.coff + 8, 0, 4); // no symbol table
    put(plan->head, pe.coff + 12, 0, 4);
}

void setSection(Bytes& head, uint64_t at, const char* name, uint64_t virtualSize, uint64_t address,
                uint64_t rawSize, uint64_t rawAt) {
    std::fill(head.begin() + at, head.begin() + at + SECTION_HEADER_SIZE, 0);
    std::memcpy(head.data() + at, name, std::strlen(name));
    put(head, at + 8, virtualSize, 4);
    put(head, at + 12, address, 4);
    put(head, at + 16, rawSize, 4);
    put(head, at + 20, rawAt, 4);
    put(head, at + 36, READ_ONLY_DATA, 4);
}

} // namespace

Bytes carriedTail(uint64_t archiveSize, const CarriedTexts& texts) {
    Bytes tail;
    // Offsets from the range's start; the archive is the range's first byte.
    uint64_t start = archiveSize;
    if (start % 2)
        tail.push_back(0);
    uint64_t textAt[LOCATOR_TEXTS];
    const std::u16string* all[LOCATOR_TEXTS] = {&texts.spec, &texts.company, &texts.product, &texts.version,
                                                &texts.archiveId};
    for (int i = 0; i < LOCATOR_TEXTS; i++) {
        textAt[i] = start + tail.size();
        for (char16_t unit : *all[i])
            append(tail, unit, 2);
        append(tail, 0, 2);
    }
    // Right after the id's text.
    uint64_t keepsAt = start + tail.size();
    tail.push_back(texts.keepsCache ? 1 : 0);
    while ((start + tail.size()) % 8)
        tail.push_back(0);
    uint64_t locator = start + tail.size();
    tail.insert(tail.end(), LOCATOR_MAGIC, LOCATOR_MAGIC + LOCATOR_MAGIC_SIZE);
    append(tail, LOCATOR_SIZE, 8);
    append(tail, 0 - locator, 8);
    append(tail, archiveSize, 8);
    for (uint64_t at : textAt)
        append(tail, at - locator, 8);
    append(tail, keepsAt - locator, 8);
    return tail;
}

uint64_t maxArchiveSize(Target target) {
    return target == Target::Windows ? (uint64_t(1) << 31) - (uint64_t(16) << 20) : uint64_t(1) << 40;
}

void addToChecksum(PeChecksum* checksum, const unsigned char* data, size_t size) {
    size_t i = 0;
    // A word split between two calls: its high byte comes first here.
    if (checksum->length % 2 && size > 0) {
        checksum->sum += static_cast<uint64_t>(data[0]) << 8;
        i = 1;
    }
    uint64_t sum = 0;
    // Four bytes at a time: 65536 is 1 in the sum's arithmetic (modulo 0xFFFF), so the high word counts
    // as itself.
    for (; i + 4 <= size; i += 4)
        sum += static_cast<uint64_t>(data[i]) | static_cast<uint64_t>(data[i + 1]) << 8 |
               static_cast<uint64_t>(data[i + 2]) << 16 | static_cast<uint64_t>(data[i + 3]) << 24;
    for (; i + 2 <= size; i += 2)
        sum += static_cast<uint64_t>(data[i]) | static_cast<uint64_t>(data[i + 1]) << 8;
    if (i < size)
        sum += data[i];
    // Folded now and then so that the sums stay far from overflowing.
    sum = (sum & 0xFFFFFFFF) + (sum >> 32);
    checksum->sum = (checksum->sum & 0xFFFFFFFF) + (checksum->sum >> 32) + sum;
    checksum->length += size;
}

uint32_t finishChecksum(const PeChecksum& checksum) {
    uint64_t sum = checksum.sum;
    while (sum > 0xFFFF)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint32_t>(sum + checksum.length);
}

LauncherPlan planLauncher(const Bytes& stub, Target target, const std::string& name,
                          const std::string& release) {
    LauncherPlan plan{};
    plan.target = target;
    plan.recordAt = findRecord(stub, name);
    checkStamp(stub, plan.recordAt, name, release);
    if (target == Target::Linux)
        planElf(stub, name, &plan);
    else
        planPe(stub, name, &plan);
    if (plan.recordAt + STUB_RECORD_SIZE > plan.head.size())
        unusable(name, "holds its stub record outside its image");
    plan.planned = target == Target::Linux;
    return plan;
}

void placeResources(LauncherPlan* plan, const WindowsLook& look) {
    Bytes& head = plan->head;
    PeHeaders pe = peHeaders(head);
    uint64_t sectionAlign = get(head, pe.optional + OPT_SECTION_ALIGNMENT, 4);
    uint64_t fileAlign = get(head, pe.optional + OPT_FILE_ALIGNMENT, 4);
    uint64_t rawAt = head.size();
    uint64_t rawSize = alignUp(look.resourceSection.size(), fileAlign);
    head.insert(head.end(), look.resourceSection.begin(), look.resourceSection.end());
    head.resize(rawAt + rawSize, 0);
    setSection(head, pe.sections + pe.count * SECTION_HEADER_SIZE, ".rsrc", look.resourceSection.size(),
               plan->resourceAddress, rawSize, rawAt);
    put(head, pe.optional + OPT_DIRECTORIES + 8 * RESOURCE_DIRECTORY, plan->resourceAddress, 4);
    put(head, pe.optional + OPT_DIRECTORIES + 8 * RESOURCE_DIRECTORY + 4, look.resourceSection.size(), 4);
    put(head, pe.optional + OPT_SUBSYSTEM, look.console ? SUBSYSTEM_WINDOWS_CONSOLE : SUBSYSTEM_WINDOWS_GUI,
        2);
    put(head, pe.coff + 4, look.timeStamp, 4);
    plan->carriedAt = head.size();
    plan->carriedAddress = alignUp(plan->resourceAddress + look.resourceSection.size(), sectionAlign);
    plan->planned = true;
}

uint64_t finishLauncher(LauncherPlan* plan, uint64_t carriedSize, const PeChecksum& carried) {
    if (!plan->planned)
        throw PackError("the launcher's resources were not placed before its headers were completed");
    Bytes& head = plan->head;
    put(head, plan->recordAt + STUB_OFFSET_AT, plan->carriedAddress, 8);
    put(head, plan->recordAt + STUB_SIZE_AT, carriedSize, 8);
    if (plan->target == Target::Linux) {
        finishElf(plan, carriedSize);
        return 0;
    }
    PeHeaders pe = peHeaders(head);
    uint64_t sectionAlign = get(head, pe.optional + OPT_SECTION_ALIGNMENT, 4);
    uint64_t fileAlign = get(head, pe.optional + OPT_FILE_ALIGNMENT, 4);
    uint64_t rawSize = alignUp(carriedSize, fileAlign);
    uint64_t resourceRaw = get(head, pe.sections + pe.count * SECTION_HEADER_SIZE + 16, 4);
    setSection(head, pe.sections + (pe.count + 1) * SECTION_HEADER_SIZE, ".bralix", carriedSize,
               plan->carriedAddress, rawSize, plan->carriedAt);
    put(head, pe.coff + 2, pe.count + 2, 2);
    put(head, pe.optional + OPT_IMAGE_SIZE, alignUp(plan->carriedAddress + carriedSize, sectionAlign), 4);
    put(head, pe.optional + OPT_INITIALISED_DATA,
        get(head, pe.optional + OPT_INITIALISED_DATA, 4) + resourceRaw + rawSize, 4);
    put(head, pe.optional + OPT_CHECKSUM, 0, 4);
    PeChecksum whole;
    addToChecksum(&whole, head.data(), head.size());
    whole.sum += carried.sum;
    whole.length += carried.length + (rawSize - carriedSize);
    put(head, pe.optional + OPT_CHECKSUM, finishChecksum(whole), 4);
    return rawSize - carriedSize;
}
