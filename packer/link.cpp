/*
 * Turns the packed blob and its build settings into an executable: it writes them out as assembler
 * source and has g++ or MinGW link that with the prebuilt launcher libraries. checkToolchain does
 * the lookups alone; linkLauncher repeats them, writes stub.s, compiles the Windows resources when
 * the target has a resource compiler, and links last. Intermediate files share input.workDir,
 * which is also the tools' current folder, so they are passed by bare name. The stub includes
 * blob.bin from there, so that file must exist before linkLauncher is called. Failures are
 * reported as PackError.
 */
#include "link.h"

#include "cleanup.h"
#include "error.h"
#include "format/file_time.h"
#include "locator.h"
#include "resources.h"
#include "text.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Everything that differs between the two targets' links.
struct Toolchain {
    const char* compiler;
    const char* resourceCompiler; // nullptr: no resources
    // Used only in requireTool's message, to tell the user what to install.
    const char* packages;         // where Debian has them
    std::vector<std::string> flags;
    // Placed at the end of the command line, after the launcher archives: the linker resolves left
    // to right, so a library has to follow the code that uses it.
    std::vector<std::string> libraries;
};

const Toolchain LINUX_TOOLCHAIN = {
    "g++", nullptr, "g++", {"-s", "-static-libstdc++", "-static-libgcc"}, {"-ldl", "-lpthread"}};
// -static keeps the MinGW runtime's own DLLs out; the system DLLs and msvcrt.dll stay imports.
const Toolchain WINDOWS_TOOLCHAIN = {"x86_64-w64-mingw32-g++",
                                     "x86_64-w64-mingw32-windres",
                                     "g++-mingw-w64-x86-64 and binutils-mingw-w64-x86-64",
                                     {"-s", "-static", "-municode", "-static-libgcc", "-static-libstdc++"},
                                     {"-lshell32", "-ladvapi32", "-lsynchronization"}};

const Toolchain& toolchain(Target target) {
    return target == Target::Windows ? WINDOWS_TOOLCHAIN : LINUX_TOOLCHAIN;
}

// Returns the first match in PATH order, as a shell would. An unset PATH is read as an empty one
// and finds nothing.
std::optional<fs::path> findInPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path ? path : "");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        // An empty entry, as between the colons of "/usr/bin::/bin", means the current folder.
        fs::path candidate = fs::path(folder.empty() ? "." : folder) / name;
        // access alone would accept a folder too, since X_OK on a folder means it can be entered.
        // Symbolic links are followed, so a linked compiler counts as a regular file.
        if (access(candidate.c_str(), X_OK) == 0 && fs::is_regular_file(candidate))
            return candidate;
    }
    return std::nullopt;
}

fs::path requireTool(const char* name, Target target) {
    std::optional<fs::path> tool = findInPath(name);
    if (!tool)
        throw PackError(std::string("the ") + targetName(target) + " target needs " +
                        quoteName(std::string(name)) +
                        ", which is not in PATH (Debian: " + toolchain(target).packages + ")");
    return *tool;
}

// Beside the packer: <bin>/../lib/bralix/<target>/, so that dist/ can move as a whole.
fs::path libraryFolder(Target target) {
    std::error_code error;
    // The kernel's link names the running binary whatever argv[0] or the current folder is. The
    // error_code overload lets a failure become a PackError instead of a filesystem_error.
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error)
        throw PackError("cannot find the packer's own location: " + error.message());
    // For /opt/dist/bin/packer this gives /opt/dist/lib/bralix/<target>; the ".." is resolved on
    // the text alone.
    return (self.parent_path() / ".." / "lib" / "bralix" / targetName(target)).lexically_normal();
}

std::vector<fs::path> launcherLibraries(Target target) {
    fs::path folder = libraryFolder(target);
    // This is also the link order. The linker takes from an archive only what is still undefined
    // at that point, so an archive goes before the ones it draws on.
    std::vector<fs::path> libraries = {folder / "libbralix-launcher.a", folder / "libzstd.a"};
    for (const fs::path& library : libraries)
        if (!fs::is_regular_file(library))
            throw PackError("the " + std::string(targetName(target)) + " launcher library " +
                            quoteName(library) + " is missing: install the " + targetName(target) +
                            " build beside the packer");
    return libraries;
}

// A file that cannot be opened yields an empty string, not an exception; runTool then reports the
// failure without any output.
std::string fileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs a tool in the work folder without a shell; its output goes to a log that is shown on failure.
void runTool(const fs::path& tool, const std::vector<std::string>& arguments, const fs::path& workDir) {
    fs::path log = workDir / "tool.log";
    std::vector<char*> argv;
    std::string program = tool.string();
    argv.push_back(program.data());
    // argv needs writable char pointers, hence the copies. They point into these strings, so
    // neither program nor copies may change or go away before the spawn.
    std::vector<std::string> copies = arguments;
    for (std::string& argument : copies)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The log is opened before the change of folder: workDir may be relative.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The child performs the actions in the order they were added. Duplicating the log's
    // descriptor makes stdout and stderr share one file position, so neither overwrites the other.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
    pid_t child = 0;
    // The error number is the return value, not errno. The environment is passed on whole, which
    // is how SOURCE_DATE_EPOCH reaches the linker.
    int error = posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        throw PackError(std::string("cannot start ") + quoteName(tool) + ": " + std::strerror(error));
    int status = 0;
    // A signal arriving in the packer can interrupt the wait while the child still runs, so EINTR
    // only means waiting again.
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR)
            throw PackError(std::string("cannot wait for ") + quoteName(tool) + ": " + std::strerror(errno));
    // A tool killed by a signal has no exit status and falls through to the failure below.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return;
    std::string output = fileText(log);
    while (!output.empty() && output.back() == '\n')
        output.pop_back();
    throw PackError(quoteName(tool) + " failed" + (output.empty() ? "" : ":\n" + output));
}

void writeFile(const fs::path& path, const void* data, size_t size) {
    // Registered before the file is created, so a write that fails halfway is covered too.
    removeLater(path);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    // Closing flushes the buffer, and a failed open, write or flush all leave the stream in error,
    // so the one check below covers the three.
    out.close();
    if (!out)
        throw PackError("cannot write " + quoteName(path));
}

void writeFile(const fs::path& path, const std::string& text) {
    writeFile(path, text.data(), text.size());
}

// Writes the text as numeric UTF-16 units with a terminating zero, so no character needs escaping.
// The loop runs one past the end for that zero: "AB" becomes 65,66,0 and an empty text a single 0.
// A new .short line starts every 16 units.
void emitText(std::ostringstream& out, const char* symbol, const std::u16string& text) {
    out << "\t.balign 2\n\t.globl " << symbol << "\n" << symbol << ":";
    for (size_t i = 0; i <= text.size(); i++)
        out << (i % 16 == 0 ? "\n\t.short " : ",") << static_cast<unsigned>(i < text.size() ? text[i] : 0);
    out << "\n";
}

// Seconds since 1970 as a FILETIME (100 ns units since 1601).
uint64_t fileTime(uint32_t seconds) {
    // Second 0 gives 11644473600 * 10000000 = 116444736000000000.
    return (static_cast<uint64_t>(seconds) + UNIX_EPOCH_IN_FILE_TIME_SECONDS) * FILE_TIME_UNITS_PER_SECOND;
}

// Returns a bare name, valid for the link because that runs in the same work folder. Without a
// sourceDateEpoch the version block gets a time of 0.
fs::path compileResources(const LinkInput& input, const fs::path& windres) {
    VersionInfo info{input.strings.company,
                     input.strings.product,
                     input.description,
                     input.copyright,
                     input.strings.version,
                     input.numericVersion,
                     input.sourceDateEpoch ? fileTime(*input.sourceDateEpoch) : 0};
    std::vector<unsigned char> version = versionResource(info);
    writeFile(input.workDir / "version.bin", version.data(), version.size());
    writeFile(input.workDir / "app.manifest", std::string(APPLICATION_MANIFEST));
    // Resource type 16 is the version block and 24 the manifest; 1 is the manifest a program starts with.
    // The icon goes by a fixed name: its own path may hold what rc quoting cannot.
    std::string script = "LANGUAGE 9, 1\n1 16 \"version.bin\"\n1 24 \"app.manifest\"\n";
    if (!input.icon.empty()) {
        writeFile(input.workDir / "icon.ico", input.icon.data(), input.icon.size());
        script += "1 ICON \"icon.ico\"\n";
    }
    writeFile(input.workDir / "resources.rc", script);
    removeLater(input.workDir / "resources.o");
    runTool(windres, {"-O", "coff", "-i", "resources.rc", "-o", "resources.o"}, input.workDir);
    return "resources.o";
}

} // namespace

// Puts the blob, the texts, the flag and the locator into one read-only section. The .type and
// .size lines are ELF symbol information, so they are left out for Windows.
std::string assemblerStub(const LinkInput& input) {
    bool elf = input.target == Target::Linux;
    uint64_t blobSize = input.blobSize;
    const BuildStrings& strings = input.strings;
    std::ostringstream out;
    out << (elf ? "\t.section .rodata\n" : "\t.section .rdata,\"dr\"\n");
    out << "\t.balign 16\n\t.globl attachedBlobData\n";
    if (elf)
        out << "\t.type attachedBlobData, @object\n\t.size attachedBlobData, " << blobSize << "\n";
    out << "attachedBlobData:\n\t.incbin \"blob.bin\"\n";
    out << "\t.balign 8\n\t.globl attachedBlobSize\n";
    if (elf)
        out << "\t.type attachedBlobSize, @object\n\t.size attachedBlobSize, 8\n";
    // The size comes from the input and is not measured here, so it must match blob.bin exactly.
    out << "attachedBlobSize:\n\t.quad " << blobSize << "\n";
    emitText(out, "targetDirectorySpec", strings.spec);
    emitText(out, "buildCompany", strings.company);
    emitText(out, "buildProduct", strings.product);
    emitText(out, "buildVersion", strings.version);
    emitText(out, "buildArchiveId", toUtf16(input.archiveId));
    out << "\t.globl buildKeepsCache\n";
    if (elf)
        out << "\t.type buildKeepsCache, @object\n\t.size buildKeepsCache, 1\n";
    out << "buildKeepsCache:\n\t.byte " << (input.keepsCache ? 1 : 0) << "\n";
    // Offsets within one section are fixed by the assembler, whatever the linker does with the rest.
    out << "\t.balign 8\narchiveLocator:\n\t.byte ";
    // The cast prints each byte as a number; a character type would be streamed as a letter.
    for (uint64_t i = 0; i < LOCATOR_MAGIC_SIZE; i++)
        out << (i ? "," : "") << static_cast<unsigned>(LOCATOR_MAGIC[i]);
    out << "\n\t.quad " << LOCATOR_SIZE << "\n";
    // The data lies before the locator, so the offsets are negative: a blob at section offset 0
    // and a locator at 4096 give -4096. Added to the locator's own position, an offset leads to
    // its data.
    out << "\t.quad attachedBlobData - archiveLocator\n\t.quad " << blobSize << "\n";
    // Stops the build when the locator's number of texts changes without the list below, whose
    // order is part of the layout.
    static_assert(LOCATOR_TEXTS == 5);
    for (const char* symbol :
         {"targetDirectorySpec", "buildCompany", "buildProduct", "buildVersion", "buildArchiveId"})
        out << "\t.quad " << symbol << " - archiveLocator\n";
    out << "\t.quad buildKeepsCache - archiveLocator\n";
    // Without this empty section GNU linkers may assume that the object needs an executable stack.
    if (elf)
        out << "\t.section .note.GNU-stack,\"\",@progbits\n";
    return out.str();
}

void checkToolchain(Target target) {
    const Toolchain& tools = toolchain(target);
    requireTool(tools.compiler, target);
    if (tools.resourceCompiler)
        requireTool(tools.resourceCompiler, target);
    // Called for its exception alone; the paths are looked up again when linking.
    launcherLibraries(target);
}

void linkLauncher(const LinkInput& input, const fs::path& output) {
    const Toolchain& tools = toolchain(input.target);
    fs::path compiler = requireTool(tools.compiler, input.target);
    std::vector<fs::path> libraries = launcherLibraries(input.target);

    writeFile(input.workDir / "stub.s", assemblerStub(input));
    std::vector<std::string> arguments = tools.flags;
    if (input.target == Target::Windows)
        arguments.push_back(input.console ? "-mconsole" : "-mwindows");
    // Debian's MinGW linker stamps the PE header with SOURCE_DATE_EPOCH, inherited from the packer's
    // environment, which has checked it.
    if (input.target == Target::Windows)
        arguments.push_back(input.sourceDateEpoch ? "-Wl,--insert-timestamp" : "-Wl,--no-insert-timestamp");
    // The output path is made absolute because the compiler runs in the work folder, where a
    // relative one would lead elsewhere.
    arguments.insert(arguments.end(), {"-o", fs::absolute(output).string(), "stub.s"});
    if (tools.resourceCompiler)
        arguments.push_back(compileResources(input, requireTool(tools.resourceCompiler, input.target)));
    for (const fs::path& library : libraries)
        arguments.push_back(library.string());
    arguments.insert(arguments.end(), tools.libraries.begin(), tools.libraries.end());
    // Both tool runs use this log, and each truncates it, so a failure shows the output of the
    // failing tool only.
    removeLater(input.workDir / "tool.log");
    runTool(compiler, arguments, input.workDir);
}
