#include "tree.h"

#include "error.h"
#include "files.h"
#include "format/device_names.h"
#include "output.h"
#include "text.h"

#include <algorithm>
#include <map>
#include <system_error>

namespace fs = std::filesystem;

namespace {

struct Walk {
    fs::path root;
    Target target;
    std::u16string mainName;
    // The first element is reserved for the main library before the walk starts.
    std::vector<PackEntry> entries;
    uint64_t linksFollowed = 0;
    // The real paths of the folders being walked, to tell a link back into one of them.
    std::vector<fs::path> open;
    // The real paths of every folder packed: no output may be written into one.
    std::vector<fs::path> walked;
    // Windows: the case-folded form of every name and folder met so far, and its first spelling.
    std::map<std::u16string, std::u16string> folded;
};

std::u16string foldCase(const std::u16string& text) {
    return upperCaseOf(text);
}

std::string display(const std::u16string& name) {
    std::u16string slashed = name;
    std::replace(slashed.begin(), slashed.end(), u'\\', u'/');
    return quoteName(toUtf8(slashed));
}

std::string problemIn(const std::u16string& component, Target target) {
    // A backslash is an ordinary character in a Linux file name, but here it would turn one
    // component into two.
    if (component.find(u'\\') != std::u16string::npos)
        return "holds a backslash, which the archive uses as its folder separator";
    // The launcher reads a colon as a drive or a stream on either target.
    if (component.find(u':') != std::u16string::npos)
        return "holds ':', which the launcher refuses in names";
    if (target != Target::Windows)
        return "";
    if (holdsRawBytes(component))
        return "is not valid UTF-8, so it has no Windows name";
    return windowsNameProblem(component);
}

void checkCaseCollision(Walk& walk, const std::u16string& name) {
    // emplace leaves an earlier spelling in place: after "Data", the name "data" finds the key
    // "DATA" already taken and is refused. Keys are whole archive names, so "a\x" and "b\X" do not
    // collide. Files and folders share the map, so a file also collides with a folder.
    auto [it, inserted] = walk.folded.emplace(foldCase(name), name);
    if (!inserted && it->second != name)
        throw InputError(display(name) + " and " + display(it->second) +
                         " differ only in letter case, which Windows cannot hold apart");
}

void addEntry(Walk& walk, const fs::path& source, const std::u16string& name) {
    if (name.size() > MAX_FITTING_NAME_UNITS)
        throw InputError(display(name) + " is too long: " + std::to_string(name.size()) +
                         " UTF-16 units, and the launcher's paths hold " + std::to_string(PATH_CAPACITY - 1) +
                         " with the per-run folder");
    // With a name of 4000 units the folder may take 4096 - 2 - 4000 = 94; the 2 stands for the
    // separator and the NUL.
    if (name.size() > SAFE_NAME_UNITS)
        warn(display(name) + " is " + std::to_string(name.size()) +
             " UTF-16 units long: it only unpacks under a per-run folder of at most " +
             std::to_string(PATH_CAPACITY - 2 - name.size()) + " units");
    if (walk.target == Target::Windows)
        checkCaseCollision(walk, name);
    std::error_code error;
    // file_size follows symbolic links, so a link is entered with the size of its target.
    uint64_t size = fs::file_size(source, error);
    if (error)
        throw InputError("cannot read " + quoteName(source) + ": " + error.message());
    // Replacing the reserved entry puts the main library first wherever the walk meets it; the
    // match is exact, letter case included.
    if (name == walk.mainName)
        walk.entries.front() = {source, name, size};
    else
        walk.entries.push_back({source, name, size});
}

// What a symbolic link leads to, after every link of a chain; refuses what cannot be followed.
fs::file_status followLink(const fs::path& link) {
    std::error_code error;
    fs::file_status status = fs::status(link, error);
    if (error == std::errc::too_many_symbolic_link_levels)
        throw InputError(quoteName(link) + " is a symbolic link loop");
    // A missing target may set error as well, so it is tested before the general failure to get
    // its own message.
    if (status.type() == fs::file_type::not_found)
        throw InputError(quoteName(link) + " is a dangling symbolic link");
    if (error)
        throw InputError("cannot follow " + quoteName(link) + ": " + error.message());
    if (!fs::is_regular_file(status) && !fs::is_directory(status))
        throw InputError(quoteName(link) + " is a symbolic link to " + fileKind(status.type()) +
                         "; only regular files and folders can be packed");
    return status;
}

// With every link resolved, two routes to one folder give equal paths, which the loop check in
// walkFolder relies on.
fs::path realPath(const fs::path& folder) {
    std::error_code error;
    fs::path real = fs::canonical(folder, error);
    if (error)
        throw InputError("cannot follow " + quoteName(folder) + ": " + error.message());
    return real;
}

// Returns whether the folder or any folder below it holds a file.
bool walkFolder(Walk& walk, const fs::path& folder, const std::u16string& prefix) {
    std::vector<std::pair<std::u16string, fs::path>> files, folders;
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error)
        throw InputError("cannot read folder " + quoteName(folder) + ": " + error.message());
    for (; it != fs::directory_iterator(); it.increment(error)) {
        const fs::path& path = it->path();
        std::u16string component = unitsOf(path.filename());
        std::u16string name = prefix.empty() ? component : prefix + u'\\' + component;
        std::string problem = problemIn(component, walk.target);
        if (!problem.empty())
            throw InputError(quoteName(path) + " cannot be packed: its name " + problem);
        fs::file_status status = fs::symlink_status(path, error);
        if (error)
            throw InputError("cannot read " + quoteName(path) + ": " + error.message());
        if (fs::is_symlink(status)) {
            status = followLink(path);
            walk.linksFollowed++;
        }
        if (fs::is_directory(status))
            folders.emplace_back(name, path);
        else if (fs::is_regular_file(status))
            files.emplace_back(name, path);
        else
            throw InputError(quoteName(path) + " is " + fileKind(status.type()) +
                             "; only regular files and folders can be packed");
    }
    if (error)
        throw InputError("cannot read folder " + quoteName(folder) + ": " + error.message());
    std::sort(files.begin(), files.end());
    std::sort(folders.begin(), folders.end());
    for (const auto& [name, path] : files)
        addEntry(walk, path, name);
    bool holdsFiles = !files.empty();
    for (const auto& [name, path] : folders) {
        if (walk.target == Target::Windows)
            checkCaseCollision(walk, name);
        fs::path real = realPath(path);
        if (std::find(walk.open.begin(), walk.open.end(), real) != walk.open.end())
            throw InputError(quoteName(path) + " is a symbolic link loop: it leads to " + quoteName(real) +
                             ", which contains it");
        walk.open.push_back(real);
        walk.walked.push_back(real);
        bool below = walkFolder(walk, path, name);
        walk.open.pop_back();
        if (below)
            holdsFiles = true;
        else
            warn("the empty folder " + quoteName(path) + " is left out: the archive carries files only");
    }
    return holdsFiles;
}

// The archive name of --main, checked to lie inside the tree.
std::u16string mainArchiveName(const fs::path& appDir, const std::string& mainName) {
    fs::path relative = pathOf(mainName).lexically_normal();
    if (relative.is_absolute() || relative.empty() || *relative.begin() == ".." ||
        relative.filename().empty())
        throw InputError("--main " + quoteName(mainName) +
                         " must name a file inside APP_DIR, relative to it");
    std::error_code error;
    fs::file_status status = fs::status(appDir / relative, error);
    if (error == std::errc::too_many_symbolic_link_levels)
        throw InputError("main library " + quoteName(appDir / relative) + " is a symbolic link loop");
    if (!fs::exists(status))
        throw InputError("main library " + quoteName(mainName) + " not found in " + quoteName(appDir));
    if (!fs::is_regular_file(status))
        throw InputError("main library " + quoteName(appDir / relative) + " is not a regular file");
    std::u16string name;
    for (const fs::path& part : relative) {
        if (!name.empty())
            name += u'\\';
        name += unitsOf(part);
    }
    return name;
}

} // namespace

// The component must not be empty, as its last unit is read. A backslash is not looked for here;
// problemIn refuses it before calling.
std::string windowsNameProblem(const std::u16string& component) {
    for (char16_t unit : component) {
        if (unit < 0x20)
            return "holds a control character";
        if (std::u16string_view(u"<>:\"/|?*").find(unit) != std::u16string_view::npos)
            return "holds " + toUtf8(std::u16string(1, unit)) + ", which Windows does not allow in names";
    }
    if (isWindowsDeviceName(component.data(), static_cast<uint32_t>(component.size()))) {
        // Cuts the component down to the device's own name for the message: "aux .c" gives "aux ",
        // then "aux", then "AUX". Without a dot, substr takes the whole component.
        std::u16string device = component.substr(0, component.find(u'.'));
        device.erase(device.find_last_not_of(u' ') + 1);
        for (char16_t& unit : device)
            if (unit >= u'a' && unit <= u'z')
                unit = static_cast<char16_t>(unit - u'a' + u'A');
        return "is the Windows device name " + toUtf8(device);
    }
    // Comes after the device test, so "NUL." is reported as a device and not for its dot.
    if (component.back() == u'.' || component.back() == u' ')
        return "ends in a dot or a space, which Windows drops";
    return "";
}

PackTree collectEntries(const fs::path& appDir, const std::string& mainName, Target target) {
    std::error_code error;
    fs::file_status status = fs::status(appDir, error);
    if (!fs::exists(status))
        throw InputError("APP_DIR " + quoteName(appDir) + " does not exist");
    if (!fs::is_directory(status))
        throw InputError("APP_DIR " + quoteName(appDir) + " is not a folder");
    fs::path root = realPath(appDir);
    // The real root starts both folder lists: a link back to APP_DIR is then found as a loop, and
    // the root comes first among the folders returned.
    Walk walk{appDir, target, mainArchiveName(appDir, mainName), {}, 0, {root}, {root}, {}};
    // Has to come before the walk, because addEntry writes the main library over the first entry.
    walk.entries.push_back({});
    walkFolder(walk, appDir, u"");
    // The library was found on disk earlier, but the walk may still meet no name spelled exactly
    // like it, for instance on a file system that ignores letter case.
    if (walk.entries.front().name.empty())
        throw InputError("main library " + quoteName(mainName) + " not found in " + quoteName(appDir));
    return {walk.entries, walk.linksFollowed, walk.walked};
}
