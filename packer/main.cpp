// bralix-pack: turns an application folder into a self-extracting launcher executable.
#include "archive.h"
#include "cleanup.h"
#include "error.h"
#include "files.h"
#include "inspect.h"
#include "library_check.h"
#include "options.h"
#include "output.h"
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

#if BRALIX_PACK_LINKS
#include "link.h"
#include "resources.h"
#include <unistd.h>
#endif

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#endif

namespace fs = std::filesystem;

namespace {

bool showProgress = false;

// SOURCE_DATE_EPOCH: a decimal count of seconds; a malformed one is an error, as reproducible
// builds ask.
std::optional<uint32_t> sourceDateEpoch() {
    const char* text = std::getenv("SOURCE_DATE_EPOCH");
    if (!text || !*text)
        return std::nullopt;
    uint64_t value = 0;
    const char* end = text + std::strlen(text);
    auto [stop, error] = std::from_chars(text, end, value);
    if (error != std::errc() || stop != end || value > UINT32_MAX)
        throw InputError("SOURCE_DATE_EPOCH must be a number of seconds up to " + std::to_string(UINT32_MAX) +
                         ", not " + quoteName(std::string(text)));
    return static_cast<uint32_t>(value);
}

void reportProgress(uint64_t done, uint64_t total) {
    static int shown = -1;
    if (!showProgress)
        return;
    int percent = total == 0 ? 100 : static_cast<int>(done * 100 / total);
    if (percent == shown)
        return;
    shown = percent;
    std::fprintf(stderr, "\rbralix-pack: compressing %s of %s bytes (%d%%)", groupedNumber(done).c_str(),
                 groupedNumber(total).c_str(), percent);
    if (done == total)
        std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
}

#if BRALIX_PACK_LINKS
void stage(const char* what) {
    if (showProgress)
        std::fprintf(stderr, "bralix-pack: %s\n", what);
}
#endif

void summarise(const ArchiveSummary& summary, uint64_t linksFollowed, const std::string& written,
               const std::string& id) {
    if (!showProgress)
        return;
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

#if BRALIX_PACK_LINKS
LinkInput linkInput(const Options& options, const fs::path& workDir, uint64_t blobSize, const std::string& id,
                    std::optional<uint32_t> epoch, const std::vector<unsigned char>& icon) {
    return {options.target,
            workDir,
            workDir / "blob.bin",
            blobSize,
            {options.spec, options.company, options.product, options.appVersion},
            id,
            options.cache,
            options.numericVersion,
            epoch,
            options.console,
            options.description,
            options.copyright,
            icon};
}

void link(const Options& options, const LinkInput& input) {
    stage("linking");
    // MinGW's driver adds ".exe" to an output name without one.
    fs::path linked = input.workDir / (options.target == Target::Windows ? "launcher.exe" : "launcher");
    removeLater(linked);
    linkLauncher(input, linked);
    moveIntoPlace("-o", linked, options.output, true);
}

#endif

// The launcher keeps files of its own at the top of the folder (every folder's lock file; a kept
// folder's marker): an application file there would be overwritten, and the folder would never verify
// or be reclaimed again.
void checkLauncherFileNames(const PackTree& tree, bool cache) {
    const std::u16string lock(FOLDER_LOCK_NAME), freshLock(FOLDER_LOCK_NEW_NAME);
    for (const PackEntry& entry : tree.entries) {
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

#if BRALIX_PACK_LINKS
void pack(const Options& options, std::optional<uint32_t> epoch, const std::vector<unsigned char>& icon) {
    PackTree tree = checkPack(options);
    fs::path workDir = makeTemporaryFolderBeside(options.output);
    fs::path blob = workDir / "blob.bin";
    removeLater(blob);
    ArchiveLimit limit{MAX_LINKED_ARCHIVE_SIZE, std::string("a ") + targetName(options.target) + " launcher"};
    ArchiveSummary summary = writeArchive(tree.entries, compressionOf(options), blob, reportProgress, limit);
    std::string id = archiveId(blob);
    link(options, linkInput(options, workDir, summary.archiveSize, id, epoch, icon));
    summarise(summary, tree.linksFollowed, options.output, id);
}

void linkBlob(const Options& options, std::optional<uint32_t> epoch, const std::vector<unsigned char>& icon) {
    fs::path archive = options.blob;
    std::error_code error;
    if (!fs::is_regular_file(archive, error) || access(archive.c_str(), R_OK) != 0)
        throw InputError("--blob " + quoteName(archive) + " is not a readable file");
    uint64_t size = fs::file_size(archive);
    checkOutput("-o", options.output, inputsOf(options, nullptr), {});
    if (size > MAX_LINKED_ARCHIVE_SIZE)
        throw InputError("--blob " + quoteName(archive) + " is " + groupedNumber(size) + " bytes: a " +
                         targetName(options.target) + " launcher carries an archive of at most " +
                         groupedNumber(MAX_LINKED_ARCHIVE_SIZE) + " bytes");
    fs::path workDir = makeTemporaryFolderBeside(options.output);
    // The stub names the archive by a fixed relative name, whatever characters its real path holds.
    fs::path blob = workDir / "blob.bin";
    removeLater(blob);
    fs::create_symlink(fs::absolute(archive), blob, error);
    if (error)
        throw PackError("cannot link " + quoteName(archive) + " into " + quoteName(workDir) + ": " +
                        error.message());
    std::string id = archiveId(archive);
    link(options, linkInput(options, workDir, size, id, epoch, icon));
    if (showProgress)
        std::fprintf(stderr, "bralix-pack: linked a %s-byte archive (archive id %s): %s\n",
                     groupedNumber(size).c_str(), id.c_str(), quoteName(options.output).c_str());
}

#else
// This build makes no launcher: its pack stops after the checks, with one line that says so.
constexpr const char* NO_LINK_STEP =
    "this packer cannot make a launcher: the link step is not built into the Windows packer; make the "
    "archive "
    "here with --write-blob ARCHIVE and the launcher with the Linux packer's --blob ARCHIVE";

void pack(const Options& options, std::optional<uint32_t>, const std::vector<unsigned char>&) {
    checkPack(options);
    throw PackError(NO_LINK_STEP);
}

void linkBlob(const Options&, std::optional<uint32_t>, const std::vector<unsigned char>&) {
    throw PackError(NO_LINK_STEP);
}
#endif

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
    std::vector<unsigned char> icon;
#if BRALIX_PACK_LINKS
    if (options.target == Target::Windows)
        versionResource({options.company, options.product, options.description, options.copyright,
                         options.appVersion, options.numericVersion, 0});
    if (!options.icon.empty())
        icon = readIcon(options.icon);
    checkToolchain(options.target);
#endif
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
