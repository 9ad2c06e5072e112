// A scratch folder of the test's own, removed at the end.
#pragma once

#include <filesystem>
#include <random>
#include <string>

struct Scratch {
    std::filesystem::path path;
    Scratch() {
        std::random_device random;
        for (;;) {
            path = std::filesystem::temp_directory_path() / ("unit-packer-" + std::to_string(random()));
            if (std::filesystem::create_directory(path))
                break;
        }
    }
    ~Scratch() { std::filesystem::remove_all(path); }
};
