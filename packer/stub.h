// A launcher made from the prebuilt stub of its target (format/stub.h): the stub's bytes, its
// headers completed so that the system maps the carried range read-only, and the range itself (the
// archive, then carriedTail). No compiler or linker runs; nothing here touches a file.
//
// Linux: the range becomes a PT_LOAD segment of its own, appended after the stub's bytes and mapped
// after its last segment, read-only. The stub's linker leaves no spare program header, so the packer
// takes one of its PT_NOTE headers for it (the notes stay in the file; nothing running reads them
// through that header) and keeps the loadable segments in ascending order. A segment rather than
// reading the launcher's own file: the launcher then needs no path of its own, no file opened and no
// mapping made before the archive is reached, reads only what its own headers map, and releases the
// pages it has decoded exactly as from any read-only data (platformReleaseReadOnlyPages); the system
// reads the pages from the file as the stream reaches them.
//
// Windows: the range becomes a section ".bralix" after a resource section ".rsrc" that the packer
// writes (manifest, version block, icon); both are initialised read-only data, inside the image that
// Authenticode hashes, so a signature made afterwards covers them. The headers are kept valid: the
// section count, image size, size of initialised data, the resource directory entry, the subsystem,
// the time stamp and the checksum.
#pragma once

#include "bytes.h"
#include "options.h"

#include <cstdint>
#include <string>
#include <vector>

struct CarriedTexts {
    std::u16string spec;
    std::u16string company;
    std::u16string product;
    std::u16string version;
    std::u16string archiveId;
    bool keepsCache;
};

// The bytes that follow an archive of archiveSize bytes in the carried range: the texts, the flag
// and the locator that closes the range.
Bytes carriedTail(uint64_t archiveSize, const CarriedTexts& texts);

// The largest archive each target carries, whatever the stub. Windows: a PE image's sizes and file
// offsets are 32-bit and an image loads below 2 GiB, so the archive stays 16 MiB under 2 GiB, which
// leaves room for the stub, the resources and the texts. Linux: 64-bit offsets; 1 TiB bounds every
// sum the launcher and the packer make and stays far inside the address space it is mapped into.
uint64_t maxArchiveSize(Target target);

// The PE checksum's running sum (the image's 16-bit words added with their carries) over bytes that
// are given in file order, any sizes.
struct PeChecksum {
    uint64_t sum = 0;
    uint64_t length = 0;
};
void addToChecksum(PeChecksum* checksum, const unsigned char* data, size_t size);
// The checksum field's value for a file of those bytes.
uint32_t finishChecksum(const PeChecksum& checksum);

// Windows: what the packer's options set in the headers.
struct WindowsLook {
    bool console;          // console subsystem, else windowed (GUI)
    uint32_t timeStamp;    // SOURCE_DATE_EPOCH, or 0
    Bytes resourceSection; // from resourceSection(), for the address the plan gives
};

struct LauncherPlan {
    Target target;
    Bytes head;               // the launcher file's bytes before the carried range
    uint64_t carriedAt;       // the range's file offset: head.size()
    uint64_t carriedAddress;  // its offset from the image's first byte, once loaded
    uint64_t resourceAddress; // Windows: the resource section's address
    uint64_t recordAt;        // the stub record's file offset
    // Where the headers to complete lie.
    uint64_t headersAt;      // ELF: the program header table; PE: the PE signature
    uint64_t sectionTableAt; // PE
    uint32_t noteIndex;      // ELF: the PT_NOTE header that becomes the range's segment
    uint64_t segmentAlign;   // ELF
    bool planned;
};

// Reads the stub: throws InputError (one line, naming `name`) when it is not a stub of this packer's
// release and format, or its headers leave no room for what the packer adds. For Windows, call
// planResources next and then finishLauncher; the first call fixes where everything lies.
LauncherPlan planLauncher(const Bytes& stub, Target target, const std::string& name,
                          const std::string& release);
// Windows: places the resource section (built for plan->resourceAddress) and sets subsystem and
// time stamp; the carried range then starts at plan->carriedAt.
void placeResources(LauncherPlan* plan, const WindowsLook& look);
// Completes the headers for a range of carriedSize bytes whose PE checksum part is `carried` (Linux:
// ignored). Returns how many zero bytes must follow the range (PE: up to the file alignment).
uint64_t finishLauncher(LauncherPlan* plan, uint64_t carriedSize, const PeChecksum& carried);
