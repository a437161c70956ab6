/*
 * Runs directory walks over a small tree in a temporary root and checks what is yielded, in which
 * order and at which level, and how failures come back. A walk advances with nextObject(); level()
 * and skipDescendants() refer to the element yielded last, so they are used before the next step.
 * A folder is opened only after it has been yielded, which lets several tests change the disk
 * between the two. Failures to open the root are told by the open itself, later ones by the error
 * handler. Other tests watch the process's open descriptors, which must return to their starting
 * number.
 */
#include "Platform/Foundation/DirectoryEnumerator.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Platform/Foundation/FileManager.h"
#include "Platform/Foundation/SafeRemove.h"
#include "Platform/Spotlight/MetadataItem.h"
#include "Platform/System/UserIdentity.h"
#include "tests/support/FaultFileManager.h"
#include "tests/support/TempRoot.h"

using namespace platform;
using testsupport::FaultFileManager;

namespace {

// "<path below /T>@<level>", directories with their trailing "/".
std::vector<std::string> walk(const std::shared_ptr<DirectoryEnumerator>& e) {
    // Uses the walk up: the enumerator stands at its end afterwards. The level is read right after
    // each element, since the next nextObject() may change it.
    std::vector<std::string> out;
    while (auto u = e->nextObject()) {
        std::string abs(u->absoluteString());
        const std::string prefix = "file:///T/";
        EXPECT_EQ(abs.compare(0, prefix.size(), prefix), 0) << abs;
        out.push_back(abs.substr(prefix.size()) + "@" + std::to_string(e->level()));
    }
    return out;
}

// Counts the entries of /proc/self/fd, which include ".", ".." and the descriptor that opendir()
// itself holds. The result is therefore too high by a fixed amount and only good for comparing two
// calls.
int openDescriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

}  // namespace

// Each test starts with the same tree under /T: a hidden file, a hidden folder with content, a
// plain folder two levels deep, a package, an empty folder and a link to a folder. Expected lists
// in the tests depend on it, so an item added here changes many of them.
class DirectoryEnumeratorTest : public testsupport::TempRootTest {
  protected:
    void SetUp() override {
        TempRootTest::SetUp();
        writeFile("/T/a.txt", "abc");
        writeFile("/T/.hidden", "h");
        writeFile("/T/.hdir/inner.txt", "i");
        writeFile("/T/dir/b.txt", "bb");
        writeFile("/T/dir/sub/c.txt", "c");
        writeFile("/T/Pkg.app/Contents/Info.plist", "p");
        mkdir("/T/empty");
        // The link comes first and its target second: /T/link points to /T/dir.
        symlink("/T/link", "/T/dir");
    }
    // Walks /T through the default file manager. With no keys nothing is prefetched, and with an
    // empty handler errors are not reported.
    std::shared_ptr<DirectoryEnumerator> open(NSDirectoryEnumerationOptions options,
                                              std::vector<URLResourceKey> keys = {},
                                              DirectoryEnumerationErrorHandler handler = {}) {
        return FileManager::defaultManager()->enumerator(URL::fileURLWithPath("/T", true), keys,
                                                         options, std::move(handler));
    }
};

// Names come in byte order within a folder, "." before capitals before small letters, and a
// folder's content follows directly after it. A skipped package is still yielded itself, while a
// hidden folder disappears together with its content. The link has no trailing "/", as it is not
// taken for a folder.
TEST_F(DirectoryEnumeratorTest, OptionsDecideWhatIsYieldedAndEntered) {
    struct Case {
        NSDirectoryEnumerationOptions options;
        std::vector<std::string> expected;
    } cases[] = {
        {0,
         {".hdir/@1", ".hdir/inner.txt@2", ".hidden@1", "Pkg.app/@1", "Pkg.app/Contents/@2",
          "Pkg.app/Contents/Info.plist@3", "a.txt@1", "dir/@1", "dir/b.txt@2", "dir/sub/@2",
          "dir/sub/c.txt@3", "empty/@1", "link@1"}},
        {skipsSubdirectoryDescendants,
         {".hdir/@1", ".hidden@1", "Pkg.app/@1", "a.txt@1", "dir/@1", "empty/@1", "link@1"}},
        {skipsPackageDescendants,
         {".hdir/@1", ".hdir/inner.txt@2", ".hidden@1", "Pkg.app/@1", "a.txt@1", "dir/@1",
          "dir/b.txt@2", "dir/sub/@2", "dir/sub/c.txt@3", "empty/@1", "link@1"}},
        {skipsHiddenFiles,
         {"Pkg.app/@1", "Pkg.app/Contents/@2", "Pkg.app/Contents/Info.plist@3", "a.txt@1", "dir/@1",
          "dir/b.txt@2", "dir/sub/@2", "dir/sub/c.txt@3", "empty/@1", "link@1"}},
        {skipsHiddenFiles | skipsPackageDescendants | skipsSubdirectoryDescendants,
         {"Pkg.app/@1", "a.txt@1", "dir/@1", "empty/@1", "link@1"}},
    };
    for (const auto& c : cases) {
        auto e = open(c.options);
        ASSERT_TRUE(e);
        EXPECT_EQ(walk(e), c.expected) << "options " << c.options;
        // Asking again after the end is allowed and yields nothing.
        EXPECT_FALSE(e->nextObject()) << "stays at the end";
    }
}

TEST_F(DirectoryEnumeratorTest, PackageListDecidesWhatIsAPackage) {
    mkdir("/T/Thing.BUNDLE/inside");
    mkdir("/T/dir.custom/inside");
    // Replaces the whole list instead of adding to it, so "app" and "bundle" stop being packages
    // until the reset.
    setPackageExtensions({"custom"});
    auto e = FileManager::defaultManager()->enumerator(URL::fileURLWithPath("/T", true), {},
                                                       skipsPackageDescendants | skipsHiddenFiles);
    auto items = walk(e);
    // Holds items by reference, so after the second walk is assigned below the same lambda
    // searches the new list.
    auto has = [&](const std::string& s) {
        return std::find(items.begin(), items.end(), s) != items.end();
    };
    EXPECT_TRUE(has("Pkg.app/Contents/@2")) << "app is no longer in the list";
    EXPECT_TRUE(has("Thing.BUNDLE/inside/@2"));
    EXPECT_TRUE(has("dir.custom/@1"));
    EXPECT_FALSE(has("dir.custom/inside/@2"));
    // The list belongs to no single enumerator and would stay changed for later tests.
    resetPackageExtensions();
    items = walk(FileManager::defaultManager()->enumerator(URL::fileURLWithPath("/T", true), {},
                                                           skipsPackageDescendants));
    EXPECT_FALSE(has("Thing.BUNDLE/inside/@2")) << "case does not matter";
    EXPECT_FALSE(has("Pkg.app/Contents/@2"));
}

TEST_F(DirectoryEnumeratorTest, SkipDescendantsAppliesToTheElementLastYielded) {
    auto e = open(skipsHiddenFiles);
    std::vector<std::string> seen;
    while (auto u = e->nextObject()) {
        std::string name(u->absoluteString().substr(std::string("file:///T/").size()));
        seen.push_back(name);
        // Skipping after a file changes nothing; after "dir/" its contents are left out.
        if (name == "a.txt" || name == "dir/") e->skipDescendants();
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"Pkg.app/", "Pkg.app/Contents/",
                                              "Pkg.app/Contents/Info.plist", "a.txt", "dir/",
                                              "empty/", "link"}));
}

TEST_F(DirectoryEnumeratorTest, SymlinksAreYieldedNotEntered) {
    auto e = open(0, {NSURLIsSymbolicLinkKey, NSURLIsDirectoryKey});
    bool sawLink = false;
    while (auto u = e->nextObject()) {
        // rfind() with position 0 only tests for a prefix, so npos means that the path does not
        // lie below the link.
        EXPECT_EQ(u->path().rfind("/T/link/", 0), std::string::npos) << u->path();
        if (u->path() == "/T/link") {
            sawLink = true;
            // The facts are those of the link itself, not of the folder it points to: neither the
            // URL's form nor isDirectory follows it.
            EXPECT_FALSE(u->hasDirectoryPath());
            auto v = u->resourceValues({NSURLIsSymbolicLinkKey, NSURLIsDirectoryKey});
            ASSERT_TRUE(v);
            EXPECT_EQ(v->isSymbolicLink, true);
            EXPECT_EQ(v->isDirectory, false);
        }
    }
    EXPECT_TRUE(sawLink);
}

// A root is never reached through a link: not when it is one, nor below one; and a root URL
// that carries a listing's facts is opened only while it is still that folder.
TEST_F(DirectoryEnumeratorTest, RootIsOpenedWithoutFollowingLinksAndOnlyAsListed) {
    auto fm = FileManager::defaultManager();
    // One link is the root itself, the other stands in the middle of the root's path. The latter
    // would slip through if only the last component were opened without following links.
    symlink("/Users/alice/Trash link", "/T/dir");
    symlink("/Users/alice/T link", "/T");
    EXPECT_FALSE(fm->enumerator(URL::fileURLWithPath("/Users/alice/Trash link", true)));
    EXPECT_FALSE(fm->enumerator(URL::fileURLWithPath("/Users/alice/T link/dir", true)));

    // The URL has to come out of a walk with a prefetched key, because only then does it carry the
    // facts that tie it to this very folder.
    std::optional<URL> listed;
    for (auto e = fm->enumerator(URL::fileURLWithPath("/T", true), {NSURLIsDirectoryKey},
                                 skipsSubdirectoryDescendants);
         auto u = e->nextObject();)
        if (u->lastPathComponent() == "dir") listed = *u;
    ASSERT_TRUE(listed);
    EXPECT_TRUE(fm->enumerator(*listed));
    // The old folder is renamed, not removed. It stays on the disk under another name, so the new
    // folder cannot be given its inode number and be mistaken for it.
    ASSERT_EQ(::rename(host("/T/dir").c_str(), host("/T/dir.old").c_str()), 0);
    mkdir("/T/dir");  // another folder by the same name
    EXPECT_FALSE(fm->enumerator(*listed));
    // A URL built from the path alone carries no facts, so it opens whatever folder has the name
    // now.
    EXPECT_TRUE(fm->enumerator(URL::fileURLWithPath("/T/dir", true)));
}

TEST_F(DirectoryEnumeratorTest, NoEnumeratorForARootThatCannotBeOpened) {
    auto fm = FileManager::defaultManager();
    EXPECT_FALSE(fm->enumerator(URL::fileURLWithPath("/T/missing", true)));
    // A regular file, an empty URL and a URL that is not a file URL are all turned down with a
    // null enumerator, not with an enumerator that yields nothing.
    EXPECT_FALSE(fm->enumerator(URL::fileURLWithPath("/T/a.txt", false)));
    EXPECT_FALSE(fm->enumerator(URL()));
    EXPECT_FALSE(fm->enumerator(*URL::fromString("https://example.com/T")));
    FaultFileManager fault;
    // The fault applies to this exact root; /T/dir below it still opens.
    fault.failEnumerator("/T");
    EXPECT_FALSE(fault.enumerator(URL::fileURLWithPath("/T", true)));
    EXPECT_TRUE(fault.enumerator(URL::fileURLWithPath("/T/dir", true)));
}

// Why a walk has no root reaches its caller as the number and a text naming the folder.
TEST_F(DirectoryEnumeratorTest, ARootThatCannotBeOpenedSaysWhy) {
    symlink("/T/link to dir", "/T/dir");
    // Picks a URL with facts from a listing, then puts another folder in its place. Opening it has
    // to fail with ENOENT, since the folder that was listed is no longer at that path.
    std::optional<URL> listed;
    for (auto e = FileManager::defaultManager()->enumerator(
             URL::fileURLWithPath("/T", true), {NSURLIsDirectoryKey}, skipsSubdirectoryDescendants);
         auto u = e->nextObject();)
        if (u->lastPathComponent() == "empty") listed = *u;
    ASSERT_TRUE(listed);
    ASSERT_EQ(::rename(host("/T/empty").c_str(), host("/T/empty.old").c_str()), 0);
    mkdir("/T/empty");  // another folder by the same name
    const auto unreadable = [](const std::string& p) { return p == "/T/dir" ? EACCES : 0; };
    // A link gives ELOOP whether it is the last component or one on the way, and the text names
    // the full path asked for, not the link. For a URL that is not a file URL the whole URL stands
    // in the text.
    struct Case {
        URL root;
        int error;
        std::string path;
    } cases[] = {
        {URL::fileURLWithPath("/T/missing", true), ENOENT, "/T/missing"},
        {URL::fileURLWithPath("/T/a.txt", false), ENOTDIR, "/T/a.txt"},
        {URL::fileURLWithPath("/T/link to dir", true), ELOOP, "/T/link to dir"},
        {URL::fileURLWithPath("/T/link to dir/sub", true), ELOOP, "/T/link to dir/sub"},
        {URL::fileURLWithPath("/T/dir", true), EACCES, "/T/dir"},  // the fault hook's number
        {*listed, ENOENT, "/T/empty"},
        {*URL::fromString("https://example.com/T"), EINVAL, "https://example.com/T"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto opened = DirectoryEnumerator::open(c.root, {}, 0, {}, unreadable);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.errorNumber(), c.error);
        EXPECT_EQ(opened.error().text,
                  "cannot open the folder " + c.path + ": " + std::strerror(c.error));
    }
    // The hook is asked about the root, not about the folders leading to it: /T/dir is refused,
    // yet /T/dir/sub below it opens.
    EXPECT_TRUE(
        DirectoryEnumerator::open(URL::fileURLWithPath("/T/dir/sub", true), {}, 0, {}, unreadable));
}

TEST_F(DirectoryEnumeratorTest, UnreadableFolderGoesToTheErrorHandler) {
    FaultFileManager fault;
    // The folder can still be looked at and is yielded; only opening it to go inside fails, with
    // EACCES.
    fault.failOpeningFolder("/T/dir");
    struct Case {
        // The handler's answer decides how the walk goes on: true leaves out the folder's content
        // and continues with "empty/", false ends the walk, so "dir/" is the last element.
        bool handlerResult;
        std::vector<std::string> expected;
    } cases[] = {
        {true,
         {"Pkg.app/@1", "Pkg.app/Contents/@2", "Pkg.app/Contents/Info.plist@3", "a.txt@1", "dir/@1",
          "empty/@1", "link@1"}},
        {false,
         {"Pkg.app/@1", "Pkg.app/Contents/@2", "Pkg.app/Contents/Info.plist@3", "a.txt@1",
          "dir/@1"}},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<std::string, int>> reported;
        auto e = fault.enumerator(URL::fileURLWithPath("/T", true), {}, skipsHiddenFiles,
                                  [&](const URL& u, const Error& err) {
                                      reported.emplace_back(u.absoluteString(), err.code);
                                      EXPECT_FALSE(err.localizedDescription.empty());
                                      return c.handlerResult;
                                  });
        ASSERT_TRUE(e);
        EXPECT_EQ(walk(e), c.expected);
        // One report per walk, with the URL of the folder that could not be opened; the list is
        // made anew for each case.
        EXPECT_EQ(reported, (std::vector<std::pair<std::string, int>>{{"file:///T/dir/", EACCES}}));
    }
    // Without a handler the walk goes on.
    auto e = fault.enumerator(URL::fileURLWithPath("/T", true), {}, skipsHiddenFiles);
    // The same 7 elements as with a handler that answers true.
    EXPECT_EQ(walk(e).size(), 7u);
}

TEST_F(DirectoryEnumeratorTest, FolderRemovedWhileWalkingIsReported) {
    std::vector<std::string> reported;
    auto e = open(skipsHiddenFiles, {}, [&](const URL& u, const Error& err) {
        reported.push_back(u.path() + " " + std::to_string(err.code));
        return true;
    });
    std::vector<std::string> seen;
    while (auto u = e->nextObject()) {
        seen.push_back(u->path());
        // The folder was just yielded and is not yet open, so the next nextObject() fails to open
        // it with ENOENT. Its siblings still follow, up to "/T/link".
        if (u->path() == "/T/dir") root().remove("/T/dir");
    }
    EXPECT_EQ(reported, (std::vector<std::string>{"/T/dir " + std::to_string(ENOENT)}));
    EXPECT_EQ(seen.back(), "/T/link");
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "/T/dir/b.txt"), 0);
}

TEST_F(DirectoryEnumeratorTest, PrefetchedValuesTravelWithTheURL) {
    auto e = open(skipsHiddenFiles, {NSURLFileSizeKey});
    std::optional<URL> file;
    while (auto u = e->nextObject()) {
        ASSERT_TRUE(u->resourceCache()) << u->path();
        if (u->path() == "/T/a.txt") file = *u;
    }
    ASSERT_TRUE(file);
    // With the file gone, a value can only come from what the URL carries; a look at the disk
    // would fail, as the fresh URL below shows.
    root().remove("/T/a.txt");
    // Read from the walk's lstat, not from the disk where the file is gone.
    auto v = file->resourceValues({NSURLFileSizeKey, NSURLIsRegularFileKey});
    ASSERT_TRUE(v);
    EXPECT_EQ(v->fileSize, 3);
    EXPECT_EQ(v->isRegularFile, true);
    EXPECT_FALSE(URL::fileURLWithPath("/T/a.txt", false).resourceValues({NSURLFileSizeKey}));

    auto plain = open(skipsHiddenFiles);
    auto first = plain->nextObject();
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->resourceCache()) << "nothing prefetched, nothing cached";
}

TEST_F(DirectoryEnumeratorTest, NamesAreEncodedLikeFileURLs) {
    // Characters with a meaning in URLs, a space and a non-ASCII letter. An unescaped "#" or "?"
    // would end the path, and a bare "%" would be read as the start of an escape.
    const std::vector<std::string> names = {"a b", "c+d", "50%", "x#y", "caf\xC3\xA9", "q?r"};
    for (const auto& n : names) writeFile("/E/" + n, "1");
    mkdir("/E/sub dir");
    auto e = FileManager::defaultManager()->enumerator(URL::fileURLWithPath("/E", true));
    ASSERT_TRUE(e);
    int count = 0;
    while (auto u = e->nextObject()) {
        ++count;
        // Two checks for each URL of the walk: it equals the one built from its path, and it
        // survives being written as text and parsed again.
        EXPECT_EQ(*u, URL::fileURLWithPath(u->path(), u->hasDirectoryPath()));
        EXPECT_EQ(URL::fromString(u->absoluteString()), *u);
    }
    // Six files and the folder "sub dir".
    EXPECT_EQ(count, 7);
}

TEST_F(DirectoryEnumeratorTest, DescriptorsAreReleased) {
    std::string deep = "/D";
    // Makes /D/level0 down to level39, 40 folders, with a leaf in the last one: 41 elements in
    // all.
    for (int i = 0; i < 40; ++i) deep += "/level" + std::to_string(i);
    writeFile(deep + "/leaf", "x");
    const int before = openDescriptors();
    {
        auto e = FileManager::defaultManager()->enumerator(URL::fileURLWithPath("/D", true));
        // Stops 20 folders down, with the walk still holding descriptors. How many is left open on
        // purpose, since not every folder above has to stay open.
        for (int i = 0; i < 20; ++i) ASSERT_TRUE(e->nextObject());
        EXPECT_GT(openDescriptors(), before);
    }
    // Leaving the block drops the last reference to the enumerator, which must close what the
    // unfinished walk held.
    EXPECT_EQ(openDescriptors(), before) << "abandoned half-way";
    auto e = FileManager::defaultManager()->enumerator(URL::fileURLWithPath("/D", true));
    EXPECT_EQ(e->allObjects().size(), 41u);
    // Here the enumerator still exists, so reaching the end has to release the descriptors by
    // itself, without waiting for the destructor.
    EXPECT_EQ(openDescriptors(), before) << "walked to the end";
}

// A folder whose listing takes several reads of the descriptor: every name comes once, in
// byte order, at the root and one level down.
TEST_F(DirectoryEnumeratorTest, LargeFoldersAreListedWhole) {
    // The long prefix makes the listing big: 2000 names of 61 to 64 bytes are about 127 KB of
    // names alone.
    const std::string pad(60, 'n');
    std::vector<std::string> names;
    // Created from the highest number down, so the expected order cannot come about by the order
    // of creation.
    for (int i = 1999; i >= 0; --i) {
        names.push_back(pad + std::to_string(i));
        writeFile("/T/big/" + names.back(), "");
    }
    // Byte order, not number order: the name ending in "10" comes before the one ending in "2".
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected;
    for (const std::string& name : names) expected.push_back("big/" + name + "@2");
    std::vector<std::string> seen;
    // Keeps the files of /T/big only; "big/@1" itself and the fixture's other items do not begin
    // with "big/n".
    for (const std::string& item : walk(open(0)))
        if (item.rfind("big/n", 0) == 0) seen.push_back(item);
    EXPECT_EQ(seen, expected);

    auto below = FileManager::defaultManager()->enumerator(URL::fileURLWithPath("/T/big", true));
    ASSERT_NE(below, nullptr);
    size_t count = 0;
    while (below->nextObject()) ++count;
    EXPECT_EQ(count, expected.size());
}

// A folder whose path is longer than one system call takes is opened, listed and looked at like
// any other, and so is its content; nothing stays open.
TEST_F(DirectoryEnumeratorTest, FoldersBeyondPathMaxAreReachedByDescriptors) {
    const int before = openDescriptors();
    // 5000 nested folders named "d" add 10000 bytes to the path, more than twice the 4096 of
    // PATH_MAX on Linux, with a five-byte file "f" at the bottom.
    const std::string deep = deepChain("/Users/alice/T/deep", 5000, "12345");
    ASSERT_GT(host(deep).size(), 2u * PATH_MAX);
    auto fm = FileManager::defaultManager();
    {
        auto e = fm->enumerator(URL::fileURLWithPath(deep, true), {NSURLFileSizeKey}, 0);
        ASSERT_TRUE(e);
        auto f = e->nextObject();
        ASSERT_TRUE(f);
        EXPECT_EQ(f->path(), deep + "/f");
        auto values = f->resourceValues({NSURLFileSizeKey});
        ASSERT_TRUE(values);
        EXPECT_EQ(values->fileSize, 5);
        EXPECT_FALSE(e->nextObject());
    }
    // This URL comes from the path and carries no facts, so the long path has to be resolved on
    // the disk, unlike the prefetched size above.
    auto values = URL::fileURLWithPath(deep + "/f").resourceValues({NSURLFileSizeKey});
    ASSERT_TRUE(values);
    EXPECT_EQ(values->fileSize, 5);
    EXPECT_TRUE(fm->isWritableFile(deep));
    EXPECT_FALSE(fm->isWritableFile(deep + "/missing"));
    // The other look-ups by path: what a scan's record of the file is made from.
    bool isDirectory = true;
    EXPECT_TRUE(fm->fileExists(deep + "/f", &isDirectory));
    EXPECT_FALSE(isDirectory);
    EXPECT_TRUE(fm->isReadableFile(deep + "/f"));
    platform::setUserName("");  // the login that owns the chain
    EXPECT_TRUE(fm->isDeletableFile(deep + "/f"));
    EXPECT_TRUE(URL::fileURLWithPath(deep).hasDirectoryPath());
    EXPECT_EQ(fm->contentsOfDirectory(deep), std::vector<std::string>{"f"});
    EXPECT_EQ(fm->contents(deep + "/f"), "12345");
    EXPECT_TRUE(contentTypeTree(URL::fileURLWithPath(deep + "/f")));
    auto folder = NSMetadataItem::make(URL::fileURLWithPath(deep, true));
    ASSERT_TRUE(folder);
    auto count = folder->valueForAttribute(kMDItemFSNodeCount);
    ASSERT_TRUE(count && count->asInteger());
    EXPECT_EQ(*count->asInteger(), 1);
    // The removal takes the record made beforehand, so the item has to be looked at first and
    // removed second.
    auto scanned = scanRecordAt(deep + "/f");
    ASSERT_TRUE(scanned);
    auto removed = removeScannedItem(deep + "/f", *scanned);
    EXPECT_TRUE(removed.ok()) << removed.error().text;
    EXPECT_FALSE(fm->fileExists(deep + "/f"));
    // Covers the walk, the look-ups and the removal together: each has to close the folders it
    // opened on its way down.
    EXPECT_EQ(openDescriptors(), before);
}

// A chain far deeper than the open-file limit is walked whole: folders above the last few are
// closed and opened again on the way back, where a folder still has names to yield.
TEST_F(DirectoryEnumeratorTest, ChainsDeeperThanTheOpenFileLimitAreWalkedWhole) {
    const int depth = 600;
    const std::string deepest = deepChain("/T/deep", depth, "12345");
    std::string level300 = "/T/deep";
    for (int i = 0; i < 300; ++i) level300 += "/d";
    // "z" sorts after "d", so it is still waiting when the walk goes down into "d". The same holds
    // 300 levels down, which makes the walk return to two folders that it had to close meanwhile.
    writeFile("/T/deep/d/z", "z");
    writeFile(level300 + "/z", "zz");

    // The limit holds for the whole process, so it is lowered only after the chain has been built
    // and put back before the checks. Only the soft limit changes, which may be raised again up to
    // the untouched hard limit.
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit low = saved;
    low.rlim_cur = 100;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<std::string> seen;
    std::vector<std::string> errors;
    {
        // Errors are collected and the walk goes on, so one folder that cannot be opened again
        // shows up by its path instead of just cutting the walk short.
        auto e = FileManager::defaultManager()->enumerator(URL::fileURLWithPath("/T/deep", true),
                                                           {NSURLFileSizeKey}, 0,
                                                           [&](const URL& u, const Error&) {
                                                               errors.push_back(u.path());
                                                               return true;
                                                           });
        ASSERT_TRUE(e);
        while (auto u = e->nextObject()) seen.push_back(u->path());
    }
    setrlimit(RLIMIT_NOFILE, &saved);
    // The message is evaluated only if the check fails, so front() is not called on an empty list.
    EXPECT_TRUE(errors.empty()) << errors.front();
    // 600 folders + 1 leaf + 2 = 603.
    EXPECT_EQ(seen.size(), static_cast<size_t>(depth) + 3);  // folders, the leaf and two "z"
    EXPECT_NE(std::find(seen.begin(), seen.end(), deepest + "/f"), seen.end());
    EXPECT_NE(std::find(seen.begin(), seen.end(), level300 + "/z"), seen.end());
    // The "z" nearest to the root comes last, after everything below its sibling "d".
    EXPECT_EQ(seen.back(), "/T/deep/d/z");
}

// A closed folder that was replaced while the walk was below it is not opened again under its
// old name; what it still held is reported, not silently skipped.
TEST_F(DirectoryEnumeratorTest, AFolderMovedAwayBelowTheOpenWindowIsReported) {
    deepChain("/T/deep", 200, "12345");
    writeFile("/T/deep/d/z", "z");
    std::vector<std::string> seen;
    std::vector<std::string> errors;
    auto e = FileManager::defaultManager()->enumerator(URL::fileURLWithPath("/T/deep", true), {}, 0,
                                                       [&](const URL& u, const Error&) {
                                                           errors.push_back(u.path());
                                                           return true;
                                                       });
    ASSERT_TRUE(e);
    while (auto u = e->nextObject()) {
        seen.push_back(u->path());
        // "f" lies at the very bottom, 200 levels down, so by now /T/deep/d has been closed. The
        // rename and the new empty folder make its old path lead to a different folder on the way
        // back.
        if (u->lastPathComponent() == "f") {
            ASSERT_EQ(::rename(host("/T/deep/d").c_str(), host("/T/deep/moved").c_str()), 0);
            mkdir("/T/deep/d");
        }
    }
    // Just one report, with the path under which the folder was walked. Its "z" now lies in
    // /T/deep/moved and must not be yielded under the old path.
    EXPECT_EQ(errors, std::vector<std::string>{"/T/deep/d"});
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "/T/deep/d/z"), 0);
}
