// Writing a launcher file: the stub of the target beside the packer, completed around an archive that
// is written (or copied) straight into the file at its place. The file work only; the stub's headers
// are stub.h's.
#pragma once

#include "options.h"
#include "stub.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct LauncherInput {
    Target target;
    CarriedTexts texts; // the archive id is filled in once the archive is written
    std::array<uint16_t, 4> numericVersion;
    std::optional<uint32_t> sourceDateEpoch;
    bool console; // Windows: console subsystem instead of GUI
    std::u16string description;
    std::u16string copyright;
    std::vector<unsigned char> icon; // Windows: an .ico file's bytes, or empty
};

// The target's stub: <bin>/../lib/bralix/<target>/bralix-stub[.exe] beside the packer, so that dist/
// can move as a whole.
std::filesystem::path stubPath(Target target);
// Reads and checks the stub and lays the launcher out; throws PackError when the stub is missing,
// InputError when it is not one of this packer's. Nothing is written.
LauncherPlan prepareLauncher(const LauncherInput& input);
// The launcher file holds the archive's archiveSize bytes at plan->carriedAt: hashes them into the
// archive id (returned), then writes the headers before them and the texts and locator after them.
std::string completeLauncher(LauncherPlan* plan, LauncherInput input, const std::filesystem::path& file,
                             uint64_t archiveSize);
// Copies an archive file into a new launcher file at plan->carriedAt, then completes it; returns the id.
std::string copyIntoLauncher(LauncherPlan* plan, const LauncherInput& input,
                             const std::filesystem::path& archive, const std::filesystem::path& file);
