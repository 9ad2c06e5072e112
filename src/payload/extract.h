// Unpacking the file table's entries into the per-run folder.
#pragma once

#include "../launcher/launcher.h"

constexpr uint32_t COPY_BUFFER_SIZE = 32768;

extern char16_t entryPath[PATH_CAPACITY];
extern char16_t mainDllPath[PATH_CAPACITY];

// Parent: writes every entry, checks the table end, closes the stream, returns. Child: hands off at
// the first entry and never returns; an empty table ends it with the header message.
void extractFiles();
