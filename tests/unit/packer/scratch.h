// A scratch folder of the test's own, removed at the end.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

struct Scratch {
    std::filesystem::path path;
    Scratch() {
        std::string pattern = (std::filesystem::temp_directory_path() / "unit-packer-XXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    ~Scratch() { std::filesystem::remove_all(path); }
};
