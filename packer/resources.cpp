#include "resources.h"

#include "error.h"
#include "text.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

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

void put16(Bytes& out, uint32_t value) {
    out.push_back(static_cast<unsigned char>(value));
    out.push_back(static_cast<unsigned char>(value >> 8));
}

void put32(Bytes& out, uint32_t value) {
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

void putText(Bytes& out, const std::u16string& text) {
    for (char16_t unit : text)
        put16(out, unit);
    put16(out, 0);
}

void align4(Bytes& out) {
    while (out.size() % 4 != 0)
        out.push_back(0);
}

// One node of the block: its length (without the padding after it), the length of its value (bytes,
// or characters for text), type, key, value and children, each starting on a 4-byte boundary.
Bytes node(const std::u16string& key, uint16_t type, const Bytes& value, uint16_t valueLength,
           const std::vector<Bytes>& children) {
    Bytes out;
    put16(out, 0);
    put16(out, valueLength);
    put16(out, type);
    putText(out, key);
    align4(out);
    out.insert(out.end(), value.begin(), value.end());
    for (const Bytes& child : children) {
        align4(out);
        out.insert(out.end(), child.begin(), child.end());
    }
    if (out.size() > 0xFFFF)
        throw InputError("the version block's texts are too long for a Windows version block");
    out[0] = static_cast<unsigned char>(out.size());
    out[1] = static_cast<unsigned char>(out.size() >> 8);
    return out;
}

Bytes textNode(const std::u16string& key, const std::u16string& text) {
    Bytes value;
    putText(value, text);
    return node(key, TEXT_VALUE, value, static_cast<uint16_t>(text.size() + 1), {});
}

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
    Bytes strings = node(u"040904B0", TEXT_VALUE, {}, 0, texts);
    Bytes translation;
    put16(translation, 0x0409);
    put16(translation, 0x04B0);
    Bytes variables =
        node(u"VarFileInfo", TEXT_VALUE, {}, 0, {node(u"Translation", BINARY_VALUE, translation, 4, {})});
    Bytes fixed = fixedFileInfo(info);
    return node(u"VS_VERSION_INFO", BINARY_VALUE, fixed, static_cast<uint16_t>(fixed.size()),
                {node(u"StringFileInfo", TEXT_VALUE, {}, 0, {strings}), variables});
}

std::vector<unsigned char> readIcon(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw InputError("cannot read --icon " + quoteName(file) + ": " + std::strerror(errno));
    Bytes data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad())
        throw InputError("cannot read --icon " + quoteName(file));
    auto bad = [&](const std::string& why) {
        return InputError("--icon " + quoteName(file) + " is not an .ico file: " + why);
    };
    auto u16 = [&](size_t at) { return static_cast<uint32_t>(data[at] | data[at + 1] << 8); };
    auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
    // ICONDIR: reserved 0, type 1 (2 is a cursor), the image count; then 16 bytes per image.
    if (data.size() < 6 || u16(0) != 0 || u16(2) != 1)
        throw bad("no icon header");
    uint32_t count = u16(4);
    if (count == 0)
        throw bad("it holds no image");
    if (data.size() < 6 + 16 * static_cast<size_t>(count))
        throw bad("its directory is cut short");
    for (uint32_t i = 0; i < count; i++) {
        uint64_t size = u32(6 + 16 * i + 8);
        uint64_t offset = u32(6 + 16 * i + 12);
        if (size == 0 || offset < 6 + 16 * count || offset + size > data.size())
            throw bad("image " + std::to_string(i + 1) + " lies outside the file");
    }
    return data;
}
