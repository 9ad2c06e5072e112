// bralix-pack: turns an application folder into a self-extracting launcher executable.
#include "archive.h"
#include "cleanup.h"
#include "error.h"
#include "files.h"
#include "inspect.h"
#include "launcher_file.h"
#include "library_check.h"
#include "options.h"
#include "output.h"
#include "resources.h"
#include "spec_check.h"
#include "text.h"
#include "tree.h"

#include "format/folders.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#endif

namespace fs = std::filesystem;

namespace {

// Set once by run(), after the help and version modes have returned. While false, as under --quiet
// or when stderr is not a terminal, stage(), reportProgress() and summarise() print nothing.
bool showProgress = false;

// SOURCE_DATE_EPOCH: a decimal count of seconds; a malformed one is an error, as reproducible
// builds ask.
std::optional<uint32_t> sourceDateEpoch() {
    const char* text = std::getenv("SOURCE_DATE_EPOCH");
    // An empty variable counts as unset, so both give no epoch instead of an error.
    if (!text || !*text)
        return std::nullopt;
    uint64_t value = 0;
    const char* end = text + std::strlen(text);
    auto [stop, error] = std::from_chars(text, end, value);
    // Parsing into 64 bits lets 4294967296 through from_chars, so the range needs its own test; a
    // number beyond 64 bits fails in from_chars itself. Comparing stop with end refuses trailing
    // text such as "12x", and an unsigned parse takes no minus sign.
    if (error != std::errc() || stop != end || value > UINT32_MAX)
        throw InputError("SOURCE_DATE_EPOCH must be a number of seconds up to " + std::to_string(UINT32_MAX) +
                         ", not " + quoteName(std::string(text)));
    return static_cast<uint32_t>(value);
}

// The callback that both archive-writing modes hand to writeArchive. It prints only when the whole
// percentage changes: of 1000 bytes, 501 to 509 all give 50 and draw one line. The division rounds
// down, so 100 appears only once everything is done.
void reportProgress(uint64_t done, uint64_t total) {
    static int shown = -1;
    if (!showProgress)
        return;
    // An empty total would divide by zero; it counts as complete.
    int percent = total == 0 ? 100 : static_cast<int>(done * 100 / total);
    if (percent == shown)
        return;
    shown = percent;
    std::fprintf(stderr, "\rbralix-pack: compressing %s of %s bytes (%d%%)", groupedNumber(done).c_str(),
                 groupedNumber(total).c_str(), percent);
    // Erases the progress line at the end, so that the next message starts on a clean one.
    if (done == total)
        std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
}

void stage(const char* what) {
    if (showProgress)
        std::fprintf(stderr, "bralix-pack: %s\n", what);
}

// Like the progress, this goes to stderr, which leaves stdout to the help and version texts here.
void summarise(const ArchiveSummary& summary, uint64_t linksFollowed, const std::string& written,
               const std::string& id) {
    if (!showProgress)
        return;
    // The dash stays when the archive size is zero, which would otherwise be the divisor. A
    // 3000-byte tree in a 1000-byte archive shows 3.00.
    char ratio[32] = "-";
    if (summary.archiveSize > 0)
        std::snprintf(ratio, sizeof ratio, "%.2f",
                      static_cast<double>(summary.decodedSize) / summary.archiveSize);
    std::fprintf(stderr,
                 "bralix-pack: %s files, %s bytes decoded, %s-byte archive (ratio %s), %s %s followed: %s\n",
                 groupedNumber(summary.files).c_str(), groupedNumber(summary.decodedSize).c_str(),
                 groupedNumber(summary.archiveSize).c_str(), ratio, groupedNumber(linksFollowed).c_str(),
                 linksFollowed == 1 ? "link" : "links", quoteName(written).c_str());
    std::fprintf(stderr, "bralix-pack: archive id %s\n", id.c_str());
}

// What was checked before the work began may have changed during it.
void moveIntoPlace(const std::string& option, const fs::path& from, const fs::path& to, bool executable) {
    checkOutputKind(option, to);
    replaceFile(from, to, executable);
    keep(from);
}

Compression compressionOf(const Options& options) {
    return {options.level, options.windowLog, usableCores()};
}

// Every file the pack reads, which its output must not replace.
std::vector<PackInput> inputsOf(const Options& options, const PackTree* tree) {
    std::vector<PackInput> inputs;
    if (tree)
        for (const PackEntry& entry : tree->entries)
            inputs.push_back({entry.source, &entry == &tree->entries.front() ? "the main library"
                                                                             : "a file of the application"});
    if (!options.icon.empty())
        inputs.push_back({pathOf(options.icon), "the --icon file"});
    if (!options.blob.empty())
        inputs.push_back({pathOf(options.blob), "the --blob archive"});
    return inputs;
}

void writeBlobOnly(const Options& options) {
    PackTree tree = collectEntries(pathOf(options.appDir), options.mainName, options.target);
    checkMainLibrary(tree, pathOf(options.appDir), options.target);
    fs::path archive = pathOf(options.writeBlob);
    checkOutput("--write-blob", archive, inputsOf(options, &tree), tree.folders);
    fs::path pattern = makeTemporaryFileBeside(archive);
    ArchiveSummary summary =
        writeArchive(tree.entries, compressionOf(options), pattern, reportProgress, std::nullopt);
    // The id is built into a launcher only; shown here for the one that --blob will link.
    std::string id = showProgress ? archiveId(pattern) : "";
    moveIntoPlace("--write-blob", pattern, archive, false);
    summarise(summary, tree.linksFollowed, options.writeBlob, id);
}

LauncherInput launcherInput(const Options& options, std::optional<uint32_t> epoch,
                            const std::vector<unsigned char>& icon) {
    return {options.target,
            {options.spec, options.company, options.product, options.appVersion, u"", options.cache},
            options.numericVersion,
            epoch,
            options.console,
            options.description,
            options.copyright,
            icon};
}

// The launcher is written beside the output under a private name, then renamed into place.
fs::path launcherFile(const Options& options, const fs::path& workDir) {
    fs::path file = workDir / (options.target == Target::Windows ? "launcher.exe" : "launcher");
    removeLater(file);
    return file;
}

// The launcher keeps files of its own at the top of the folder (every folder's lock file; a kept
// folder's marker): an application file there would be overwritten, and the folder would never verify
// or be reclaimed again.
void checkLauncherFileNames(const PackTree& tree, bool cache) {
    const std::u16string lock(FOLDER_LOCK_NAME), freshLock(FOLDER_LOCK_NEW_NAME);
    for (const PackEntry& entry : tree.entries) {
        // Works on a lower-case copy, folding A to Z only, so ".Bralix-Lock" is refused too, for
        // either target. Whole names are compared: "sub/.bralix-lock" passes, as it is not at the
        // top.
        std::u16string name = entry.name;
        for (char16_t& unit : name)
            if (unit >= u'A' && unit <= u'Z')
                unit = static_cast<char16_t>(unit - u'A' + u'a');
        if (name == lock || name == freshLock)
            throw InputError(
                "the launcher keeps its lock file '.bralix-lock' at the top of the folder: rename "
                "the application's file of that name");
        if (cache && name == u".bralix-cache")
            throw InputError("with --cache the launcher keeps its marker file '.bralix-cache' at the top of "
                             "the folder: rename the application's file of that name");
    }
}

// The checks of a pack that come before the archive is written.
PackTree checkPack(const Options& options) {
    PackTree tree = collectEntries(pathOf(options.appDir), options.mainName, options.target);
    checkMainLibrary(tree, pathOf(options.appDir), options.target);
    checkLauncherFileNames(tree, options.cache);
    checkOutput("-o", pathOf(options.output), inputsOf(options, &tree), tree.folders);
    return tree;
}

void pack(const Options& options, std::optional<uint32_t> epoch, const std::vector<unsigned char>& icon) {
    PackTree tree = checkPack(options);
    LauncherInput input = launcherInput(options, epoch, icon);
    LauncherPlan plan = prepareLauncher(input);
    fs::path output = pathOf(options.output);
    fs::path file = launcherFile(options, makeTemporaryFolderBeside(output));
    ArchiveLimit limit{maxArchiveSize(options.target),
                       std::string("a ") + targetName(options.target) + " launcher"};
    // Straight into the launcher file, at the place the stub's layout gives the archive.
    ArchiveSummary summary =
        writeArchive(tree.entries, compressionOf(options), file, reportProgress, limit, plan.carriedAt);
    stage("writing the launcher");
    std::string id = completeLauncher(&plan, input, file, summary.archiveSize);
    moveIntoPlace("-o", file, output, true);
    summarise(summary, tree.linksFollowed, options.output, id);
}

void linkBlob(const Options& options, std::optional<uint32_t> epoch, const std::vector<unsigned char>& icon) {
    fs::path archive = pathOf(options.blob);
    fs::path output = pathOf(options.output);
    std::error_code error;
    std::FILE* readable = fs::is_regular_file(archive, error) ? openFile(archive, "rb") : nullptr;
    if (!readable)
        throw InputError("--blob " + quoteName(archive) + " is not a readable file");
    std::fclose(readable);
    uint64_t size = fs::file_size(archive);
    checkOutput("-o", output, inputsOf(options, nullptr), {});
    uint64_t limit = maxArchiveSize(options.target);
    if (size > limit)
        throw InputError("--blob " + quoteName(archive) + " is " + groupedNumber(size) + " bytes: a " +
                         targetName(options.target) + " launcher carries an archive of at most " +
                         groupedNumber(limit) + " bytes");
    LauncherInput input = launcherInput(options, epoch, icon);
    LauncherPlan plan = prepareLauncher(input);
    fs::path file = launcherFile(options, makeTemporaryFolderBeside(output));
    std::string id = copyIntoLauncher(&plan, input, archive, file);
    moveIntoPlace("-o", file, output, true);
    if (showProgress)
        std::fprintf(stderr, "bralix-pack: placed a %s-byte archive (archive id %s): %s\n",
                     groupedNumber(size).c_str(), id.c_str(), quoteName(options.output).c_str());
}

int run(int argc, char** argv) {
    Options options = parseOptions(argc, argv);
    if (options.mode == Mode::Help) {
        std::fputs(helpText().c_str(), stdout);
        return 0;
    }
    if (options.mode == Mode::Version) {
        std::printf("bralix-pack %s\n", BRALIX_PACK_VERSION);
        return 0;
    }
    setQuiet(options.quiet);
    showProgress = !options.quiet && stderrIsTerminal();
    removeOnSignals();
    if (options.mode == Mode::List) {
        listLauncher(pathOf(options.launcher));
        return 0;
    }
    if (options.mode == Mode::Extract) {
        extractLauncher(pathOf(options.launcher), pathOf(options.extractDir));
        return 0;
    }
    if (options.mode == Mode::Verify) {
        verifyLauncher(pathOf(options.launcher));
        return 0;
    }
    if (options.mode == Mode::WriteBlob) {
        writeBlobOnly(options);
        return 0;
    }
    std::optional<uint32_t> epoch = sourceDateEpoch();
    checkSpec({options.spec, options.company, options.product, options.appVersion}, options.cache);
    if (options.target == Target::Windows)
        versionResource({options.company, options.product, options.description, options.copyright,
                         options.appVersion, options.numericVersion, 0});
    std::vector<unsigned char> icon =
        options.icon.empty() ? std::vector<unsigned char>() : readIcon(pathOf(options.icon));
    if (options.mode == Mode::Pack)
        pack(options, epoch, icon);
    else
        linkBlob(options, epoch, icon);
    return 0;
}

} // namespace

int runMain(int argc, char** argv) {
    int status;
    try {
        status = run(argc, argv);
    } catch (const InputError& error) {
        std::fprintf(stderr, "bralix-pack: error: %s\n", error.what());
        status = 2;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bralix-pack: error: %s\n", error.what());
        status = 1;
    }
    removeAll();
    return status;
}

#ifdef _WIN32
// The command line as UTF-8, whatever the code page; the output as bytes, without "\r" before "\n",
// so that both packers print the same.
int wmain(int argc, wchar_t** argv) {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    // On a console: UTF-8 shown as such, and the progress line's erase sequence understood.
    SetConsoleOutputCP(CP_UTF8);
    DWORD mode = 0;
    HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    if (GetConsoleMode(error, &mode))
        SetConsoleMode(error, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    std::vector<std::string> arguments;
    for (int i = 0; i < argc; i++)
        arguments.push_back(toUtf8(std::u16string(argv[i], argv[i] + wcslen(argv[i]))));
    std::vector<char*> pointers;
    for (std::string& argument : arguments)
        pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    return runMain(argc, pointers.data());
}
#else
int main(int argc, char** argv) {
    return runMain(argc, argv);
}
#endif
