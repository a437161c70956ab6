#include "Platform/Base/PathParts.h"

#include <gtest/gtest.h>

#include <string_view>

#include "Platform/Foundation/URL.h"

namespace {

struct PartsCase {
    std::string_view path, last, parent, extension, trimmed;
    // The same path as a request sends it (folderAsSent, leafAsSent).
    std::string_view sentFolder, sentLeaf;
};

// The edge cases every caller gets the same answer for.
constexpr PartsCase kCases[] = {
    // path         last      parent   extension trimmed  sent folder, leaf
    {"", "", "", "", "", "/", ""},
    {"/", "", "/", "", "/", "/", ""},
    {"//", "", "/", "", "/", "/", ""},
    {"a", "a", "", "", "a", "/", "a"},
    {"a/", "a", "", "", "a", "a", ""},
    {"..", "..", "", "", "..", "/", ".."},
    {"/a", "a", "/", "", "/a", "/", "a"},
    {"/a/", "a", "/", "", "/a", "/a", ""},
    {"//a", "a", "/", "", "//a", "/", "a"},
    {"a/b", "b", "a", "", "a/b", "a", "b"},
    {"a//b", "b", "a/", "", "a//b", "a/", "b"},
    {"/a/b", "b", "/a", "", "/a/b", "/a", "b"},
    {"/a/b//", "b", "/a", "", "/a/b", "/a/b/", ""},
    {"/x/a.tar.gz", "a.tar.gz", "/x", "gz", "/x/a.tar.gz", "/x", "a.tar.gz"},
    {"/x/app.bundle/", "app.bundle", "/x", "bundle", "/x/app.bundle", "/x/app.bundle", ""},
    {"/x.d/a", "a", "/x.d", "", "/x.d/a", "/x.d", "a"},
    {"/x/.profile", ".profile", "/x", "", "/x/.profile", "/x", ".profile"},
    {"/x/a.", "a.", "/x", "", "/x/a.", "/x", "a."},
    {"/x/..", "..", "/x", "", "/x/..", "/x", ".."},
};

TEST(PathPartsTest, OneAnswerForEveryEdgeCase) {
    for (const auto& c : kCases) {
        EXPECT_EQ(platform::lastComponent(c.path), c.last) << '"' << c.path << '"';
        EXPECT_EQ(platform::parentFolder(c.path), c.parent) << '"' << c.path << '"';
        EXPECT_EQ(platform::pathExtension(c.path), c.extension) << '"' << c.path << '"';
        EXPECT_EQ(platform::withoutTrailingSlash(c.path), c.trimmed) << '"' << c.path << '"';
        EXPECT_EQ(platform::folderAsSent(c.path), c.sentFolder) << '"' << c.path << '"';
        EXPECT_EQ(platform::leafAsSent(c.path), c.sentLeaf) << '"' << c.path << '"';
        // Its folder and its last component joined give the path again, where it has a folder
        // and no doubled "/".
        if (!c.parent.empty() && c.trimmed.find("//") == std::string_view::npos) {
            EXPECT_EQ(platform::joinedPath(c.parent, c.last), c.trimmed) << '"' << c.path << '"';
        }
    }
}

TEST(PathPartsTest, JoiningPutsOneSlashBetween) {
    EXPECT_EQ(platform::joinedPath("/", "a"), "/a");
    EXPECT_EQ(platform::joinedPath("/x", "a"), "/x/a");
    EXPECT_EQ(platform::joinedPath("/x/", "a"), "/x/a");
    EXPECT_EQ(platform::joinedPath("", "a"), "a");
    EXPECT_EQ(platform::joinedPath("x", "a/b"), "x/a/b");
}

// A file URL's parts are its path's, but that a URL names the root "/".
TEST(PathPartsTest, AFileURLAgreesWithItsPath) {
    for (std::string_view path : {"/a", "/a/b/", "/x/a.tar.gz", "/x/.profile", "/x/a."}) {
        const auto url = platform::URL::fileURLWithPath(path, path.back() == '/');
        EXPECT_EQ(url.lastPathComponent(), platform::lastComponent(path)) << path;
        EXPECT_EQ(url.pathExtension(), platform::pathExtension(path)) << path;
    }
    EXPECT_EQ(platform::URL::fileURLWithPath("/", true).lastPathComponent(), "/");
}

}  // namespace
