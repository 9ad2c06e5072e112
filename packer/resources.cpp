#include "resources.h"

#include "error.h"
#include "files.h"
#include "output.h"
#include "text.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>

// The header's extern declaration gives this const pointer external linkage; without it the name
// would be local to this source file. The text must start right after the opening parenthesis,
// since an XML declaration may have nothing before it. "asInvoker" runs the launcher with its
// caller's rights, without an elevation prompt.
const char* const APPLICATION_MANIFEST = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<assembly xmlns="urn:schemas-microsoft-com:asm.v1" manifestVersion="1.0">
  <trustInfo xmlns="urn:schemas-microsoft-com:asm.v3">
    <security>
      <requestedPrivileges>
        <requestedExecutionLevel level="asInvoker" uiAccess="false"/>
      </requestedPrivileges>
    </security>
  </trustInfo>
  <compatibility xmlns="urn:schemas-microsoft-com:compatibility.v1">
    <application>
      <!-- Windows Vista, 7, 8, 8.1, 10 -->
      <supportedOS Id="{e2011457-1546-43c5-a5fe-008deee3d3f0}"/>
      <supportedOS Id="{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"/>
      <supportedOS Id="{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}"/>
      <supportedOS Id="{1f676c76-80e1-4239-95bb-83d0f6d0da78}"/>
      <supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>
    </application>
  </compatibility>
  <application xmlns="urn:schemas-microsoft-com:asm.v3">
    <windowsSettings>
      <longPathAware xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">true</longPathAware>
    </windowsSettings>
  </application>
  <dependency>
    <dependentAssembly>
      <assemblyIdentity type="win32" name="Microsoft.Windows.Common-Controls" version="6.0.0.0"
        processorArchitecture="*" publicKeyToken="6595b64144ccf1df" language="*"/>
    </dependentAssembly>
  </dependency>
</assembly>
)";

namespace {

using Bytes = std::vector<unsigned char>;

constexpr uint16_t BINARY_VALUE = 0;
constexpr uint16_t TEXT_VALUE = 1;

// Appends the low byte first and drops everything above bit 15.
void put16(Bytes& out, uint32_t value) {
    out.push_back(static_cast<unsigned char>(value));
    out.push_back(static_cast<unsigned char>(value >> 8));
}

void put32(Bytes& out, uint32_t value) {
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

// Reads without a bounds check: the caller must know that at + 1 lies inside the data.
uint32_t u16At(const Bytes& data, uint64_t at) {
    return static_cast<uint32_t>(data[at] | data[at + 1] << 8);
}

uint32_t u32At(const Bytes& data, uint64_t at) {
    // The upper half is already unsigned 32-bit when shifted, so a set top bit does not overflow a
    // signed int.
    return u16At(data, at) | u16At(data, at + 2) << 16;
}

// Writes UTF-16 units and a terminating zero, so a text of n units takes 2n + 2 bytes.
void putText(Bytes& out, const std::u16string& text) {
    for (char16_t unit : text)
        put16(out, unit);
    put16(out, 0);
}

// Pads relative to the start of this buffer. That stays right after nesting, because a parent
// places each child on a 4-byte boundary of its own.
void align4(Bytes& out) {
    while (out.size() % 4 != 0)
        out.push_back(0);
}

// One node of the block: its length (without the padding after it), the length of its value (bytes,
// or characters for text), type, key, value and children, each starting on a 4-byte boundary.
Bytes node(const std::u16string& key, uint16_t type, const Bytes& value, uint16_t valueLength,
           const std::vector<Bytes>& children) {
    Bytes out;
    // Holds the place of the node's length, which is known only after the value and children are
    // appended.
    put16(out, 0);
    put16(out, valueLength);
    put16(out, type);
    putText(out, key);
    align4(out);
    out.insert(out.end(), value.begin(), value.end());
    for (const Bytes& child : children) {
        // Padding goes in before a child, not after it, so the last child leaves no trailing
        // padding in the parent's length.
        align4(out);
        out.insert(out.end(), child.begin(), child.end());
    }
    // The length field has 16 bits. Every nested node passes through here as well, so an oversized
    // text is refused at its own node before a parent copies it.
    if (out.size() > 0xFFFF)
        throw InputError("the version block's texts are too long for a Windows version block");
    // Fills in the length, low byte first. For the "Translation" node: 6 bytes of header and 24 of
    // key make 30, padding brings that to 32, and the 4-byte value gives 36.
    out[0] = static_cast<unsigned char>(out.size());
    out[1] = static_cast<unsigned char>(out.size() >> 8);
    return out;
}

Bytes textNode(const std::u16string& key, const std::u16string& text) {
    Bytes value;
    putText(value, text);
    // The value length counts UTF-16 units with the terminator, so "1.0" gives 4 although it takes
    // 8 bytes. A text long enough to wrap this cast also exceeds the limit in node, which throws.
    return node(key, TEXT_VALUE, value, static_cast<uint16_t>(text.size() + 1), {});
}

// Lays out the fixed-size part as thirteen 32-bit fields, 52 bytes; their order is the format, so
// none may be moved or left out.
Bytes fixedFileInfo(const VersionInfo& info) {
    const auto& v = info.numeric;
    uint32_t high = (static_cast<uint32_t>(v[0]) << 16) | v[1];
    uint32_t low = (static_cast<uint32_t>(v[2]) << 16) | v[3];
    Bytes out;
    put32(out, 0xFEEF04BD); // signature
    put32(out, 0x00010000); // structure version 1.0
    put32(out, high);       // file version
    put32(out, low);
    put32(out, high); // product version
    put32(out, low);
    put32(out, 0x3F);    // flags mask
    put32(out, 0);       // flags
    put32(out, 0x40004); // VOS_NT_WINDOWS32
    put32(out, 1);       // VFT_APP
    put32(out, 0);       // subtype
    // The 64-bit date is split with its upper half first, unlike the byte order inside each half.
    put32(out, static_cast<uint32_t>(info.fileTime >> 32));
    put32(out, static_cast<uint32_t>(info.fileTime));
    return out;
}

} // namespace

// By hand: an .rc VERSIONINFO has no file date, and would pass texts through rc quoting and code pages.
std::vector<unsigned char> versionResource(const VersionInfo& info) {
    // U.S. English, Unicode code page.
    std::vector<Bytes> texts = {
        textNode(u"CompanyName", info.company),
        textNode(u"FileDescription", info.description.empty() ? info.product : info.description),
        textNode(u"FileVersion", info.version)};
    if (!info.copyright.empty())
        texts.push_back(textNode(u"LegalCopyright", info.copyright));
    texts.push_back(textNode(u"ProductName", info.product));
    texts.push_back(textNode(u"ProductVersion", info.version));
    // The key spells the language and code page in hexadecimal, 0409 and 04B0. It must agree with
    // the two numbers of the Translation value below, from which readers of the block build the
    // name of the string table to look up.
    Bytes strings = node(u"040904B0", TEXT_VALUE, {}, 0, texts);
    Bytes translation;
    put16(translation, 0x0409);
    put16(translation, 0x04B0);
    // The value length here is 4 because a binary value is counted in bytes: two 16-bit numbers.
    Bytes variables =
        node(u"VarFileInfo", TEXT_VALUE, {}, 0, {node(u"Translation", BINARY_VALUE, translation, 4, {})});
    Bytes fixed = fixedFileInfo(info);
    return node(u"VS_VERSION_INFO", BINARY_VALUE, fixed, static_cast<uint16_t>(fixed.size()),
                {node(u"StringFileInfo", TEXT_VALUE, {}, 0, {strings}), variables});
}

namespace {

constexpr uint32_t RT_ICON_TYPE = 3;
constexpr uint32_t RT_GROUP_ICON_TYPE = 14;
constexpr uint32_t RT_VERSION_TYPE = 16;
constexpr uint32_t RT_MANIFEST_TYPE = 24;
constexpr uint32_t US_ENGLISH = 0x0409;
constexpr uint32_t SUBDIRECTORY = 0x80000000;
constexpr size_t DIRECTORY_SIZE = 16;
constexpr size_t ENTRY_SIZE = 8;
constexpr size_t DATA_ENTRY_SIZE = 16;

struct Resource {
    uint32_t type;
    uint32_t id;
    Bytes data;
};

void set32(Bytes& out, size_t at, uint32_t value) {
    for (int i = 0; i < 4; i++)
        out[at + i] = static_cast<unsigned char>(value >> (8 * i));
}

// A directory of `count` entries by id, at the end of out.
size_t directory(Bytes& out, size_t count) {
    size_t at = out.size();
    out.resize(at + DIRECTORY_SIZE + ENTRY_SIZE * count, 0);
    out[at + 14] = static_cast<unsigned char>(count);
    out[at + 15] = static_cast<unsigned char>(count >> 8);
    return at;
}

} // namespace

std::vector<unsigned char> resourceSection(uint32_t address, const std::vector<unsigned char>& version,
                                           const std::vector<unsigned char>& icon) {
    // Sorted by type, then id, as the system's lookup expects.
    std::vector<Resource> resources;
    if (!icon.empty()) {
        uint32_t count = u16At(icon, 4);
        Bytes group;
        put16(group, 0);
        put16(group, 1);
        put16(group, count);
        for (uint32_t i = 0; i < count; i++) {
            size_t entry = 6 + 16 * i;
            // Width, height, colours, reserved, planes, bits, size: as the file's directory says.
            group.insert(group.end(), icon.begin() + entry, icon.begin() + entry + 12);
            put16(group, i + 1);
            size_t offset = u32At(icon, entry + 12), size = u32At(icon, entry + 8);
            resources.push_back(
                {RT_ICON_TYPE, i + 1, Bytes(icon.begin() + offset, icon.begin() + offset + size)});
        }
        resources.push_back({RT_GROUP_ICON_TYPE, 1, group});
    }
    resources.push_back({RT_VERSION_TYPE, 1, version});
    std::string manifest(APPLICATION_MANIFEST);
    resources.push_back({RT_MANIFEST_TYPE, 1, Bytes(manifest.begin(), manifest.end())});

    std::vector<uint32_t> types;
    for (const Resource& resource : resources)
        if (types.empty() || types.back() != resource.type)
            types.push_back(resource.type);
    Bytes out;
    size_t root = directory(out, types.size());
    std::vector<size_t> dataEntries;
    size_t next = 0;
    for (size_t t = 0; t < types.size(); t++) {
        size_t count = 0;
        while (next + count < resources.size() && resources[next + count].type == types[t])
            count++;
        size_t names = directory(out, count);
        set32(out, root + DIRECTORY_SIZE + ENTRY_SIZE * t, types[t]);
        set32(out, root + DIRECTORY_SIZE + ENTRY_SIZE * t + 4, static_cast<uint32_t>(names) | SUBDIRECTORY);
        for (size_t n = 0; n < count; n++) {
            size_t languages = directory(out, 1);
            set32(out, names + DIRECTORY_SIZE + ENTRY_SIZE * n, resources[next + n].id);
            set32(out, names + DIRECTORY_SIZE + ENTRY_SIZE * n + 4,
                  static_cast<uint32_t>(languages) | SUBDIRECTORY);
            set32(out, languages + DIRECTORY_SIZE, US_ENGLISH);
            dataEntries.push_back(languages + DIRECTORY_SIZE + 4);
        }
        next += count;
    }
    std::vector<size_t> entryAt;
    for (size_t i = 0; i < resources.size(); i++) {
        set32(out, dataEntries[i], static_cast<uint32_t>(out.size()));
        entryAt.push_back(out.size());
        out.resize(out.size() + DATA_ENTRY_SIZE, 0);
    }
    for (size_t i = 0; i < resources.size(); i++) {
        while (out.size() % 8)
            out.push_back(0);
        set32(out, entryAt[i], address + static_cast<uint32_t>(out.size()));
        set32(out, entryAt[i] + 4, static_cast<uint32_t>(resources[i].data.size()));
        out.insert(out.end(), resources[i].data.begin(), resources[i].data.end());
    }
    return out;
}

namespace {

constexpr unsigned char PNG_SIGNATURE[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// The file's bytes, refusing what is not a regular file before opening it: a FIFO would block, a
// device (/dev/zero) never end.
Bytes readSmallFile(const std::filesystem::path& file, const std::string& option, uint64_t limit) {
    std::error_code error;
    std::filesystem::file_status status = std::filesystem::status(file, error);
    if (error)
        throw InputError("cannot read " + option + " " + quoteName(file) + ": " + error.message());
    if (!std::filesystem::is_regular_file(status))
        throw InputError(option + " " + quoteName(file) + " is " + fileKind(status.type()) +
                         ", not an .ico file");
    uint64_t size = std::filesystem::file_size(file, error);
    if (error)
        throw InputError("cannot read " + option + " " + quoteName(file) + ": " + error.message());
    if (size > limit)
        throw InputError(option + " " + quoteName(file) + " is " + groupedNumber(size) +
                         " bytes, more than an icon's " + groupedNumber(limit));
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(openFile(file, "rb"), std::fclose);
    if (!in)
        throw InputError("cannot read " + option + " " + quoteName(file) + ": " + lastErrorText());
    // A file that grows meanwhile is read as far as its size was.
    Bytes data(static_cast<size_t>(size));
    size_t got = std::fread(data.data(), 1, data.size(), in.get());
    if (std::ferror(in.get()))
        throw InputError("cannot read " + option + " " + quoteName(file) + ": " + std::strerror(errno));
    data.resize(got);
    return data;
}

// Why an image of an icon cannot be one, or empty: a PNG file, or a bitmap without its file header
// (an info header, the colour table, the pixels and the transparency mask, each row four-byte aligned).
std::string iconImageProblem(const Bytes& data, uint64_t offset, uint64_t size) {
    // Four matching bytes settle that a PNG was meant, so damage in the other four is reported as
    // such instead of as a strange bitmap header. Nothing after the eight signature bytes is
    // examined.
    if (size >= 4 && std::equal(PNG_SIGNATURE, PNG_SIGNATURE + 4, data.begin() + offset)) {
        if (size < sizeof PNG_SIGNATURE ||
            !std::equal(std::begin(PNG_SIGNATURE), std::end(PNG_SIGNATURE), data.begin() + offset))
            return "a PNG image whose signature is damaged";
        return "";
    }
    // The smallest accepted header has 40 bytes, and the fields read below all end within them.
    if (size < 40)
        return "neither a PNG image nor a bitmap (no room for a bitmap header)";
    uint32_t headerSize = u32At(data, offset);
    // BITMAPINFOHEADER, and the V4 and V5 headers that extend it.
    if (headerSize != 40 && headerSize != 108 && headerSize != 124)
        return "neither a PNG image nor a bitmap (bitmap header size " + std::to_string(headerSize) + ")";
    if (headerSize > size)
        return "a bitmap whose header of " + std::to_string(headerSize) + " bytes is longer than the image";
    // Both are signed in the format, so a negative height, which marks a top-down bitmap, is
    // refused below along with zero.
    int32_t width = static_cast<int32_t>(u32At(data, offset + 4));
    int32_t height = static_cast<int32_t>(u32At(data, offset + 8));
    uint32_t planes = u16At(data, offset + 12);
    uint32_t bits = u16At(data, offset + 14);
    uint32_t compression = u32At(data, offset + 16);
    uint32_t coloursUsed = u32At(data, offset + 32);
    if (width <= 0 || height <= 0 || planes != 1)
        return "a bitmap of " + std::to_string(width) + " by " + std::to_string(height) + " pixels in " +
               std::to_string(planes) + " planes";
    if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
        return "a bitmap of " + std::to_string(bits) + " bits per pixel";
    // Uncompressed, or with colour masks; the masks follow a 40-byte header.
    if (compression != 0 && compression != 3)
        return "a compressed bitmap (compression " + std::to_string(compression) + ")";
    // Up to 8 bits per pixel there is a colour table, and a count of 0 means the full one: 256
    // entries at 8 bits. Deeper images are counted as having none.
    uint64_t colours = bits <= 8 ? (coloursUsed != 0 ? coloursUsed : uint64_t(1) << bits) : 0;
    if (colours > (uint64_t(1) << bits))
        return "a bitmap of " + std::to_string(coloursUsed) + " colours at " + std::to_string(bits) + " bits";
    // Three 4-byte masks follow a 40-byte header; the longer headers have room for them inside.
    uint64_t masks = compression == 3 && headerSize == 40 ? 12 : 0;
    // The height counts the pixel rows and the mask rows.
    uint64_t rows = static_cast<uint64_t>(height) / 2;
    // Rounds a row up to whole 32-bit units: 17 pixels at 1 bit give 48 / 32 = 1 unit, so 4 bytes.
    uint64_t pixelRow = (static_cast<uint64_t>(width) * bits + 31) / 32 * 4;
    uint64_t maskRow = (static_cast<uint64_t>(width) + 31) / 32 * 4;
    // A 32 by 32 icon at 32 bits states height 64, so rows is 32: 40 + 32 * (128 + 4) = 4264
    // bytes. In 64 bits the sum cannot wrap, even for the largest width and height. Only too few
    // bytes are a problem; extra ones are accepted.
    uint64_t needed = headerSize + masks + 4 * colours + rows * (pixelRow + maskRow);
    if (needed > size)
        return "a bitmap of " + std::to_string(width) + " by " + std::to_string(rows) + " pixels at " +
               std::to_string(bits) + " bits, which needs " + groupedNumber(needed) +
               " bytes where the file holds " + groupedNumber(size);
    return "";
}

} // namespace

std::vector<unsigned char> readIcon(const std::filesystem::path& file) {
    Bytes data = readSmallFile(file, "--icon", MAX_ICON_SIZE);
    // Builds the exception and leaves the throw to the caller, so each refusal is visible as a
    // throw where it happens.
    auto bad = [&](const std::string& why) {
        return InputError("--icon " + quoteName(file) + " is not an .ico file: " + why);
    };
    auto u16 = [&](size_t at) { return u16At(data, at); };
    auto u32 = [&](size_t at) { return u32At(data, at); };
    // ICONDIR: reserved 0, type 1 (2 is a cursor), the image count; then 16 bytes per image.
    if (data.size() < 6 || u16(0) != 0 || u16(2) != 1)
        throw bad("no icon header");
    uint32_t count = u16(4);
    if (count == 0)
        throw bad("it holds no image");
    // Makes every directory read in the loop below fall inside the data.
    if (data.size() < 6 + 16 * static_cast<size_t>(count))
        throw bad("its directory is cut short");
    for (uint32_t i = 0; i < count; i++) {
        // An entry keeps the image's size at byte 8 and its offset at byte 12; for the second
        // image these are bytes 30 and 34 of the file.
        uint64_t size = u32(6 + 16 * i + 8);
        uint64_t offset = u32(6 + 16 * i + 12);
        // An image may not overlap the directory: with two images it must start at byte 38 or
        // later. Both numbers are widened to 64 bits, so their sum cannot wrap past the test.
        // Passing it is what iconImageProblem relies on.
        if (size == 0 || offset < 6 + 16 * count || offset + size > data.size())
            throw bad("image " + std::to_string(i + 1) + " lies outside the file");
        std::string problem = iconImageProblem(data, offset, size);
        if (!problem.empty())
            throw bad("image " + std::to_string(i + 1) + " is " + problem);
    }
    // The bytes are returned as read, directory included; one bad image refuses the whole file.
    return data;
}
