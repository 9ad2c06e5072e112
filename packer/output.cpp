#include "output.h"

#include "error.h"
#include "text.h"

#include <algorithm>
#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace fs = std::filesystem;

const char* fileKind(fs::file_type type) {
    switch (type) {
    case fs::file_type::directory:
        return "a folder";
    case fs::file_type::fifo:
        return "a FIFO";
    case fs::file_type::socket:
        return "a socket";
    case fs::file_type::block:
    case fs::file_type::character:
        return "a device";
    default:
        return "a special file";
    }
}

#ifndef _WIN32
const char* fileKind(unsigned mode) {
    if (S_ISDIR(mode))
        return fileKind(fs::file_type::directory);
    if (S_ISFIFO(mode))
        return fileKind(fs::file_type::fifo);
    if (S_ISSOCK(mode))
        return fileKind(fs::file_type::socket);
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return fileKind(fs::file_type::character);
    return fileKind(fs::file_type::unknown);
}
#endif

void checkOutputKind(const std::string& option, const fs::path& output) {
    std::error_code error;
    // Follows links, so a link to a regular file passes and a dangling link counts as a new name.
    // The error_code overload reports failure without throwing.
    fs::file_status status = fs::status(output, error);
    if (!fs::exists(status) || fs::is_regular_file(status))
        return;
    throw InputError(option + " " + quoteName(output) + " is " + fileKind(status.type()) +
                     ": the output must be a regular file or a new name");
}

void checkOutput(const std::string& option, const fs::path& output, const std::vector<PackInput>& inputs,
                 const std::vector<fs::path>& folders) {
    checkOutputKind(option, output);
    // Replacing the output replaces its name only; an input under that name would be lost.
    std::error_code error;
    if (fs::exists(output, error)) {
        for (const PackInput& input : inputs) {
            if (fs::equivalent(input.path, output, error))
                throw InputError(option + " " + quoteName(output) + " is " + input.role + " " +
                                 quoteName(input.path) + ": writing it would destroy an input");
        }
    }
    // The output lands in the folder that holds its name, whatever the name itself leads to.
    fs::path parent = output.parent_path().empty() ? fs::path(".") : output.parent_path();
    fs::path real = fs::canonical(parent, error);
    if (!error && std::find(folders.begin(), folders.end(), real) != folders.end())
        throw InputError(option + " " + quoteName(output) +
                         " lies inside the application folder: a later pack would carry it");
}
