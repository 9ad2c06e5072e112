// A launcher that keeps its folder: which folder it trusts, what each kind of folder found at the path
// leads to, and the siblings that later runs clear away.
#include "fake_platform.h"
#include "launcher/launcher.h"
#include "paths/cache.h"
#include "paths/text.h"
#include "payload/extract.h"
#include "test_archive.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// What the marker file must hold to match SetUp's archive: the 16 digits the folder name ends in,
// then the totals: 2 files, and 7 bytes as "main" has 4 and "abc" has 3. Changing the archive
// means changing this and the sizes in makeWholeFolder.
const char MARKER[] = "0123456789abcdef 2 7\n";

// The fake and the global `run` are shared by all tests in the process, so SetUp puts both into a
// known state; tests that loop over cases call it again at the start of each round.
class CacheTest : public testing::Test {
  protected:
    void SetUp() override {
        resetFakePlatform();
        // Reads the path from the fake, so it has to come after the reset.
        readOwnPath(&run.ownPath);
        folder = nativePath(u"C:\\Users\\me\\AppData\\Local\\bralix\\App-0123456789abcdef");
        parent = folder.substr(0, folder.find_last_of(PATH_SEPARATOR));
        // Only the parent is created: a test starts with nothing at `folder`, which is the state
        // of a first run.
        fakeAddFolder(parent);
        data = archive({{u"main.dll", "main"}, {u"lib\\a.txt", "abc"}});
        // The reader gets a pointer to the archive's bytes, so they are kept in a member beside it
        // for the whole test.
        reader = openBlob(data.data(), data.size());
        wideCopy(run.targetDirectory, PATH_CAPACITY, folder.c_str());
        run.removeTargetOnExit = false;
    }
    // Only `name` is converted to the target's separator; `base` must already be a native path.
    static std::u16string inside(const std::u16string& base, const std::u16string& name) {
        return base + PATH_SEPARATOR + nativePath(name);
    }
    void addFile(const std::u16string& path, uint64_t size) {
        fakeAddFile(path);
        // Sizes live in a map of their own, and platformRegularFileSize answers from it alone: a
        // path added to `files` only has no size there.
        fake.fileSizes[path] = size;
    }
    // A complete folder as a first run leaves it.
    void makeWholeFolder(const std::u16string& path) {
        fakeAddFolder(path);
        // Sizes 4 and 3 are the lengths of "main" and "abc" in SetUp's archive. A test damages the
        // folder by changing one of them.
        addFile(inside(path, u"main.dll"), 4);
        addFile(inside(path, u"lib\\a.txt"), 3);
        fakeAddFile(inside(path, u".bralix-cache"));
        fake.fileContents[inside(path, u".bralix-cache")] = MARKER;
    }
    // What makeRunFolder and a complete extraction leave behind for publishCachedFolder.
    void unpackIntoSibling() {
        // Needs prepareCachedFolder to have run, since that puts the sibling's path into
        // run.targetDirectory.
        std::u16string sibling = run.targetDirectory;
        makeWholeFolder(sibling);
        fake.files.erase(inside(sibling, u".bralix-cache"));
        // Empties the contents of every file, the marker in `folder` included. A marker found
        // after publishing was therefore written by publishCachedFolder, and a test that needs one
        // in `folder` beforehand must add it after this call.
        fake.fileContents.clear();
        run.removeTargetOnExit = true;
    }
    std::u16string target() const { return run.targetDirectory; }
    // Gives an empty string both for a variable that is not set and for one set to nothing.
    std::u16string siblingVariable() const {
        auto found = fake.environment.find(u"BRALIX_ONEFILE_SIBLING");
        return found == fake.environment.end() ? u"" : found->second;
    }
    // Looks at whole paths, so a file left below a renamed or removed folder is found as well.
    bool anyPathContains(const std::u16string& part) const {
        for (const auto& entry : fake.files)
            if (entry.first.find(part) != std::u16string::npos)
                return true;
        return false;
    }

    std::u16string folder;
    std::u16string parent;
    Bytes data;
    BlobReader reader;
};

TEST_F(CacheTest, AnExistingFolderIsTrustedOnlyWhenItProvesOurs) {
    struct Case {
        const char* name;
        std::function<void(CacheTest&)> change;
        bool trusted;
    };
    // Refers to the member itself, so the lambdas still see a valid path after SetUp assigns it
    // again in each round.
    const std::u16string& f = folder;
    const Case cases[] = {
        {"whole and ours", [](CacheTest&) {}, true},
        {"writable by others", [&](CacheTest&) { fake.notPrivate.insert(f); }, false},
        {"a link to a folder",
         [&](CacheTest&) { fake.files[f] = ATTRIBUTE_DIRECTORY | ATTRIBUTE_REPARSE_POINT; }, false},
        {"no marker", [&](CacheTest&) { fake.fileContents.clear(); }, false},
        {"another archive's marker",
         [&](CacheTest&) { fake.fileContents[inside(f, u".bralix-cache")] = "fedcba9876543210 2 7\n"; },
         false},
        {"other totals",
         [&](CacheTest&) { fake.fileContents[inside(f, u".bralix-cache")] = "0123456789abcdef 2 8\n"; },
         false},
        // An elevated run (high integrity) and the folder's label.
        {"elevated, no label", [](CacheTest&) { fake.ownLabelLevel = 0x3000; }, false},
        {"elevated, lower label",
         [&](CacheTest&) {
             // The levels compare by order: against the run's own 0x3000 a folder at 0x2000 is
             // refused, while 0x3000 and 0x4000 are accepted. A missing label is refused too, but
             // only for the elevated run: the first case has none and passes.
             fake.ownLabelLevel = 0x3000;
             fake.folderLabels[f] = 0x2000;
         },
         false},
        {"elevated, equal label",
         [&](CacheTest&) {
             fake.ownLabelLevel = 0x3000;
             fake.folderLabels[f] = 0x3000;
         },
         true},
        {"elevated, higher label",
         [&](CacheTest&) {
             fake.ownLabelLevel = 0x3000;
             fake.folderLabels[f] = 0x4000;
         },
         true},
    };
    for (const Case& c : cases) {
        SetUp();
        // Every case starts from a folder that would be trusted, so a refusal comes from the one
        // thing the case changes.
        makeWholeFolder(folder);
        c.change(*this);
        EXPECT_EQ(isOurCacheFolder(folder.c_str(), u"0123456789abcdef", ArchiveTotals{2, 7}), c.trusted)
            << c.name;
    }
}

TEST_F(CacheTest, AWholeFolderIsRunInThisProcessWithoutAChild) {
    makeWholeFolder(folder);
    // The death test runs in a process of its own, whose recorded calls can't be read here; they
    // have to come back through stderr. The expected list holds the load and no "start".
    fake.reportCallsAtEnd = true;
    // The fake's library never loads: the run ends at the load, having started no child.
    EXPECT_EXIT(prepareCachedFolder(reader, checkFileTable(reader)), testing::ExitedWithCode(2),
                "^Error, load DLL\\..*\ncalls: load .*App-0123456789abcdef.main\\.dll;\n");
}

TEST_F(CacheTest, AFirstRunFillsASiblingAndRenamesItIntoPlace) {
    prepareCachedFolder(reader, checkFileTable(reader));
    // Tests for a prefix: the name goes on after the fake's process id 4242 with a part that is
    // not fixed.
    ASSERT_EQ(target().rfind(folder + u".partial-4242-", 0), 0u);
    unpackIntoSibling();
    std::u16string sibling = target();
    publishCachedFolder(openBlob(data.data(), data.size()));
    // Being the last operation, the rename is followed by no deletion that could touch the
    // published folder.
    EXPECT_EQ(fake.operations.back(), u"rename " + sibling + u" " + folder);
    EXPECT_EQ(fake.fileContents[inside(folder, u".bralix-cache")], MARKER);
    // The folder is now the kept one, so the end of the run must not remove it; and as it has its
    // plain name, a child needs no suffix.
    EXPECT_FALSE(run.removeTargetOnExit);
    EXPECT_EQ(siblingVariable(), u"");
    EXPECT_FALSE(anyPathContains(u".partial-"));
}

TEST_F(CacheTest, AFolderThatIsNotOursIsLeftAloneAndTheRunUsesAFolderBesideIt) {
    fakeAddFolder(folder);
    addFile(inside(folder, u"theirs.txt"), 5);
    // A snapshot to compare with at the end. It checks that no path is lost, while new ones beside
    // the folder are allowed.
    auto before = fake.files;
    prepareCachedFolder(reader, checkFileTable(reader));
    // The name already shows the decision: ".run-" for a folder used by this run alone,
    // ".partial-" for one meant to be renamed into place.
    ASSERT_EQ(target().rfind(folder + u".run-4242-", 0), 0u);
    unpackIntoSibling();
    publishCachedFolder(openBlob(data.data(), data.size()));
    // The child is told only what follows the kept folder's path, here ".run-4242-" and the rest
    // of the name.
    EXPECT_EQ(siblingVariable(), target().substr(folder.size()));
    EXPECT_TRUE(run.removeTargetOnExit);
    // Without a marker a per-run folder can't pass for a complete kept one.
    EXPECT_EQ(fake.fileContents.count(inside(target(), u".bralix-cache")), 0u);
    for (const auto& entry : before)
        EXPECT_TRUE(fake.files.count(entry.first)) << std::string(entry.first.begin(), entry.first.end());
    for (const std::u16string& operation : fake.operations)
        EXPECT_EQ(operation.rfind(u"rename", 0), std::u16string::npos);
}

TEST_F(CacheTest, ADamagedFolderOfOursIsSwappedForAFreshOne) {
    makeWholeFolder(folder);
    // The marker still matches, so the folder counts as ours, but a.txt has 2 bytes where the
    // archive has 3.
    fake.fileSizes[inside(folder, u"lib\\a.txt")] = 2;
    prepareCachedFolder(reader, checkFileTable(reader));
    ASSERT_EQ(target().rfind(folder + u".partial-4242-", 0), 0u);
    unpackIntoSibling();
    publishCachedFolder(openBlob(data.data(), data.size()));
    // A rename in the fake carries sizes along, so 3 shows that the sibling's file now stands at
    // this path.
    EXPECT_EQ(fake.fileSizes[inside(folder, u"lib\\a.txt")], 3u);
    EXPECT_EQ(fake.fileContents[inside(folder, u".bralix-cache")], MARKER);
    EXPECT_FALSE(run.removeTargetOnExit);
    // The damaged folder is neither left under a name set aside nor is the sibling still there.
    EXPECT_FALSE(anyPathContains(u".old-"));
    EXPECT_FALSE(anyPathContains(u".partial-"));
}

// Windows refuses to rename a folder while a file inside is in use.
TEST_F(CacheTest, ASwapThatIsRefusedLeavesTheRunItsFreshSiblingAsAPerRunFolder) {
    makeWholeFolder(folder);
    // Both maps have to forget the file, or it would be missing from listings and yet still have a
    // size.
    fake.files.erase(inside(folder, u"main.dll"));
    fake.fileSizes.erase(inside(folder, u"main.dll"));
    fake.unrenamable.insert(folder);
    prepareCachedFolder(reader, checkFileTable(reader));
    unpackIntoSibling();
    publishCachedFolder(openBlob(data.data(), data.size()));
    EXPECT_EQ(siblingVariable(), target().substr(folder.size()));
    EXPECT_TRUE(run.removeTargetOnExit);
    // The file is still missing: the refused swap did not repair the old folder piece by piece
    // from the sibling.
    EXPECT_FALSE(fake.files.count(inside(folder, u"main.dll")));
}

TEST_F(CacheTest, AFirstRunThatLosesTheRaceUsesTheWinnersFolderOnlyWhenItIsWhole) {
    for (bool whole : {true, false}) {
        SetUp();
        prepareCachedFolder(reader, checkFileTable(reader));
        unpackIntoSibling();
        std::u16string sibling = target();
        // The other run's folder appears between preparing and publishing. It must come after
        // unpackIntoSibling, which would wipe its marker; the folder in the other case is empty
        // and has no marker.
        if (whole)
            makeWholeFolder(folder);
        else
            fakeAddFolder(folder);
        publishCachedFolder(openBlob(data.data(), data.size()));
        EXPECT_EQ(fake.files.count(sibling), whole ? 0u : 1u) << whole;
        EXPECT_EQ(run.removeTargetOnExit, !whole) << whole;
        EXPECT_EQ(siblingVariable(), whole ? u"" : sibling.substr(folder.size())) << whole;
    }
}

// Whose a sibling is, the lock alone tells: a process id may belong to another PID namespace or host,
// or have come round again.
TEST_F(CacheTest, SiblingsNobodyHoldsTheLockOfAreRemovedAndEverythingElseStays) {
    // Eleven characters, the form the removable names below end in; ".partial-77-short" has five
    // there and is left alone.
    const std::u16string random = u"AbCdEfGhIj_";
    struct Case {
        std::u16string suffix;
        // `locked` means another process holds the lock, `lockFile` that the lock's file exists at
        // all; a sibling goes only with the file there and the lock free.
        bool locked;
        bool lockFile;
        bool removed;
    };
    const Case cases[] = {
        {u".partial-77-" + random, false, true, true},
        {u".run-78-" + random, false, true, true},
        {u".old-79-" + random, false, true, true},
        {u".partial-80-" + random, true, true, false},   // a live run holds it, wherever it runs
        {u".partial-4242-" + random, true, true, false}, // this process's id, and still held
        {u".run-82-" + random, false, false, false},     // no lock file: not known to be ours
        {u".partial-81-" + random, false, true, false},  // not private
        {u".partial-77-short", false, true, false},
        {u".unknown-77-" + random, false, true, false},
        {u"x.partial-77-" + random, false, true, false}, // another folder's
    };
    // All siblings exist together before the single call, so removing one must not disturb
    // another. The nested file makes each removal go down into a subfolder.
    for (const Case& c : cases) {
        fakeAddFolder(inside(folder + c.suffix, u"sub"));
        fakeAddFile(inside(folder + c.suffix, u"sub\\file"));
        if (c.lockFile)
            fakeAddFile(fakeLockPath(folder + c.suffix));
        if (c.locked)
            fake.foreignLocks.insert(folder + c.suffix);
    }
    fake.notPrivate.insert(folder + u".partial-81-" + random);
    removeAbandonedSiblings(folder.c_str());
    for (const Case& c : cases)
        EXPECT_EQ(fake.files.count(folder + c.suffix), c.removed ? 0u : 1u)
            << std::string(c.suffix.begin(), c.suffix.end());
    // Each removal held the lock alone while it removed.
    for (const std::u16string& call : fake.lockCalls)
        EXPECT_TRUE(call.rfind(u"exclusive ", 0) == 0 || call.rfind(u"unlock ", 0) == 0)
            << std::string(call.begin(), call.end());
}

TEST_F(CacheTest, AKeptFolderReachesTheDiskBeforeItIsPublished) {
    prepareCachedFolder(reader, checkFileTable(reader));
    unpackIntoSibling();
    std::u16string sibling = target();
    publishCachedFolder(openBlob(data.data(), data.size()));
    // Compared as a whole, order included: the marker first, then the folder. Both carry the
    // sibling's name, so they were flushed before the rename. The archive's files don't appear
    // because unpackIntoSibling puts them straight into the fake.
    std::vector<std::u16string> expected = {u"file " + inside(sibling, u".bralix-cache"),
                                            u"folder " + sibling};
    EXPECT_EQ(fake.flushes, expected);
    EXPECT_EQ(fake.operations.back(), u"rename " + sibling + u" " + folder);
}

TEST_F(CacheTest, AChildLoadsFromTheSiblingItsParentNamesAndRefusesAnythingElse) {
    fake.environment[u"BRALIX_ONEFILE_SIBLING"] = u".run-12-AbCdEfGhIj_";
    addSiblingSuffix();
    EXPECT_EQ(target(), folder + u".run-12-AbCdEfGhIj_");
    // In turn: a valid suffix that goes on into a parent folder, a bare climb out of the folder, a
    // last part that is too short, and a process id that is no number.
    for (const char16_t* bad :
         {u".run-12-AbCdEfGhIj_/..", u"/../../etc", u".run-12-AbCd", u".run-x-AbCdEfGhIj_"}) {
        // Restores run.targetDirectory, which the accepted suffix above has lengthened.
        SetUp();
        fake.environment[u"BRALIX_ONEFILE_SIBLING"] = bad;
        EXPECT_EXIT(addSiblingSuffix(), endedAbnormally, "^Error, couldn't runtime expand spec");
    }
}

} // namespace
