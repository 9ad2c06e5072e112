// Every capacity of the launcher's text buffers, in UTF-16 code units with the terminating NUL.
#pragma once

#include <cstdint>

// Paths the launcher composes: the per-run folder, entry paths, folders made on the way.
constexpr uint32_t PATH_CAPACITY = 4096;
// A child reads its parent's executable path into this many units.
constexpr uint32_t PARENT_PATH_CAPACITY = 2048;
// The own executable path as the system reports it.
constexpr uint32_t OWN_PATH_CAPACITY = 4097;
// The longest path the system takes in the \\?\ form, and the longest command line it carries.
constexpr uint32_t LONG_PATH_CAPACITY = 32768;
constexpr uint32_t COMMAND_LINE_CAPACITY = 32768;
// The system carries a command line of 32767 units with its NUL: one unit more is refused by
// CreateProcessW, or silently cut by Wine.
constexpr uint32_t COMMAND_LINE_MAX_UNITS = 32766;
// The system's (or the loader's) text for an error number, in bytes with the NUL: longer ones are cut.
constexpr uint32_t ERROR_TEXT_CAPACITY = 4096;
// The part of a way that another user may change, as the platform names it in UTF-8, and the text of
// the line that names it.
constexpr uint32_t UNTRUSTED_PATH_BYTES = 1024;
constexpr uint32_t FAILURE_TEXT_CAPACITY = UNTRUSTED_PATH_BYTES + 76;
// Environment variables: names the launcher uses, and values it reads.
constexpr uint32_t VARIABLE_NAME_CAPACITY = 40;
constexpr uint32_t VARIABLE_VALUE_CAPACITY = 32768;
// An archive name, without its zero unit.
constexpr uint32_t MAX_NAME_UNITS = 4095;
// The per-run folder + a separator + a name must fit PATH_CAPACITY with the NUL. The packer refuses a
// name that could not fit under even the shortest absolute folder ("/x/"), and warns above
// SAFE_NAME_UNITS, which leaves 255 units for the folder.
constexpr uint32_t MAX_FITTING_NAME_UNITS = PATH_CAPACITY - 3;
constexpr uint32_t SAFE_NAME_UNITS = PATH_CAPACITY - 1 - 256;
