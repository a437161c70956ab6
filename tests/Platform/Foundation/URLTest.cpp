/*
 * Pins how a URL turns raw path bytes into escaped text and back, and how its parts are read and
 * changed. URLs come from a path or from parsed text; the absolute string is the identity that
 * equality and hashing use, and a trailing slash in it marks a folder. Whether a path is a folder
 * is either passed in or looked up on disk, so tests of plain text pass the flag and tests of the
 * lookup use a temporary root. Names are treated as bytes throughout, with no demand that they be
 * valid UTF-8.
 */
#include "Platform/Foundation/URL.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "Platform/Foundation/ResourceValues.h"
#include "tests/support/TempRoot.h"

using platform::URL;

TEST(URLTest, EmptyPathNamesNothing) {
    URL u = URL::fileURLWithPath("");
    EXPECT_EQ(u.absoluteString(), "file://");
    EXPECT_EQ(u.path(), "");
    EXPECT_EQ(u, URL());
    EXPECT_EQ(u, URL::emptyPath());
    EXPECT_EQ(u.lastPathComponent(), "");
    EXPECT_TRUE(u.pathComponents().empty());
    EXPECT_FALSE(u.hasDirectoryPath());
    auto parsed = URL::fromString("file://");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, u);
    EXPECT_EQ(parsed->path(), "");
}

// One name in both forms: the raw bytes of the path and the escaped text expected for it. The test
// goes from path to text and back, so each row checks both directions.
struct EncodingCase {
    const char* path;
    const char* absolute;
};

class URLEncodingTest : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(URLEncodingTest, FileURLEncodesAndPathDecodes) {
    const auto& c = GetParam();
    // Passing false keeps the disk out of it: no lookup is made and no slash is added, so the
    // result depends on the path alone.
    URL u = URL::fileURLWithPath(c.path, false);
    EXPECT_EQ(u.absoluteString(), c.absolute);
    EXPECT_EQ(u.path(), c.path);
    // The absolute string parses back to the same URL.
    auto back = URL::fromString(u.absoluteString());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, u);
    EXPECT_EQ(back->path(), c.path);
}

// Characters with a meaning in URLs, such as "#", "?" and "%", are escaped when they are part of a
// name, while "+" stays as it is and is not read as a space. In the last row the name itself is
// "%20": it becomes "%2520" and must be decoded exactly once, since a second pass would turn it
// into a space.
INSTANTIATE_TEST_SUITE_P(
    Table, URLEncodingTest,
    ::testing::Values(EncodingCase{"/tmp/a b", "file:///tmp/a%20b"},
                      EncodingCase{"/tmp/a+b", "file:///tmp/a+b"},
                      EncodingCase{"/tmp/100%", "file:///tmp/100%25"},
                      EncodingCase{"/tmp/a#b", "file:///tmp/a%23b"},
                      EncodingCase{"/tmp/a?b", "file:///tmp/a%3Fb"},
                      EncodingCase{"/tmp/caf\xC3\xA9", "file:///tmp/caf%C3%A9"},
                      EncodingCase{"/tmp/\xE6\x97\xA5\xE6\x9C\xAC",
                                   "file:///tmp/%E6%97%A5%E6%9C%AC"},
                      EncodingCase{"/tmp/a:b@c,d;e=f", "file:///tmp/a:b@c,d;e=f"},
                      EncodingCase{"/tmp/q\"<>\\^`{|}", "file:///tmp/q%22%3C%3E%5C%5E%60%7B%7C%7D"},
                      EncodingCase{"/tmp/%20", "file:///tmp/%2520"}));

// The slash lives only in the absolute string; path() leaves it off, so hasDirectoryPath() is the
// way to tell the two kinds apart. The root is the exception, keeping its slash in both forms even
// when the flag says it is no folder.
TEST(URLTest, DirectoryURLsEndInSlash) {
    URL dir = URL::fileURLWithPath("/tmp/x", true);
    EXPECT_EQ(dir.absoluteString(), "file:///tmp/x/");
    EXPECT_EQ(dir.path(), "/tmp/x");
    EXPECT_TRUE(dir.hasDirectoryPath());
    EXPECT_EQ(URL::fileURLWithPath("/tmp/x/", true), dir);
    EXPECT_EQ(URL::fileURLWithPath("/", false).absoluteString(), "file:///");
    EXPECT_EQ(URL::fileURLWithPath("/").path(), "/");
    // Repeated slashes collapse; a relative path counts from "/".
    EXPECT_EQ(URL::fileURLWithPath("//tmp///y", false).absoluteString(), "file:///tmp/y");
    EXPECT_EQ(URL::fileURLWithPath("tmp/y", false).absoluteString(), "file:///tmp/y");
}

class URLRootTest : public testsupport::TempRootTest {};

// Without the flag the file system decides, and the lookup goes through the temporary root. A
// missing item counts as no folder, so the same path can give a different URL, unequal to the
// first, once a folder exists there.
TEST_F(URLRootTest, DirectoryIsLookedUpUnderTheRootWhenNotGiven) {
    mkdir("/data/folder");
    writeFile("/data/file", "x");
    symlink("/data/link", "/data/folder");
    EXPECT_EQ(URL::fileURLWithPath("/data/folder").absoluteString(), "file:///data/folder/");
    EXPECT_EQ(URL::fileURLWithPath("/data/file").absoluteString(), "file:///data/file");
    EXPECT_EQ(URL::fileURLWithPath("/data/missing").absoluteString(), "file:///data/missing");
    // A link to a folder names a folder, as the platform's stat does.
    EXPECT_EQ(URL::fileURLWithPath("/data/link").absoluteString(), "file:///data/link/");

    // Appending without the flag makes the same lookup on the joined path.
    URL base = URL::fileURLWithPath("/data", true);
    EXPECT_EQ(base.appendingPathComponent("folder").absoluteString(), "file:///data/folder/");
    EXPECT_EQ(base.appendingPathComponent("file").absoluteString(), "file:///data/file");
}

TEST(URLTest, AppendingPathComponent) {
    struct Case {
        const char* base;
        const char* component;
        // With nullopt the answer has to be found: "dir/" says it by its own slash, and the http
        // row gets no slash. The component is raw text, so "c%d#e" is escaped to "c%25d%23e",
        // while the "/" in "x/y" still separates.
        std::optional<bool> isDirectory;
        const char* expected;
    } cases[] = {
        {"file:///a/", "b", false, "file:///a/b"},
        {"file:///a", "b", false, "file:///a/b"},
        {"file:///a/", "b c", false, "file:///a/b%20c"},
        {"file:///a/", "c%d#e", false, "file:///a/c%25d%23e"},
        {"file:///a/", "sub", true, "file:///a/sub/"},
        {"file:///a/", "x/y", false, "file:///a/x/y"},
        {"file:///a/", "dir/", std::nullopt, "file:///a/dir/"},
        {"file:///", "Volumes", true, "file:///Volumes/"},
        {"http://h.example/p", "q r", std::nullopt, "http://h.example/p/q%20r"},
    };
    for (const auto& c : cases) {
        auto base = URL::fromString(c.base);
        ASSERT_TRUE(base) << c.base;
        EXPECT_EQ(base->appendingPathComponent(c.component, c.isDirectory).absoluteString(),
                  c.expected)
            << c.base << " + " << c.component;
    }
    // Volume trash folders are built by two appends.
    URL trash = URL::fileURLWithPath("/Volumes/Backup", true)
                    .appendingPathComponent(".Trashes", true)
                    .appendingPathComponent("501", true);
    EXPECT_EQ(trash.path(), "/Volumes/Backup/.Trashes/501");
}

TEST(URLTest, ComponentsNamesAndExtensions) {
    // A leading dot does not start an extension, so ".bashrc" has none. The root is its own only
    // component and also its last one, while the empty URL has neither.
    struct Case {
        URL url;
        std::vector<std::string> components;
        const char* last;
        const char* extension;
    } cases[] = {
        {URL::fileURLWithPath("/a/b.txt", false), {"/", "a", "b.txt"}, "b.txt", "txt"},
        {URL::fileURLWithPath("/a/My App.app", true),
         {"/", "a", "My App.app"},
         "My App.app",
         "app"},
        {URL::fileURLWithPath("/a/.bashrc", false), {"/", "a", ".bashrc"}, ".bashrc", ""},
        {URL::fileURLWithPath("/a/noext", false), {"/", "a", "noext"}, "noext", ""},
        {URL::fileURLWithPath("/", true), {"/"}, "/", ""},
        {URL(), {}, "", ""},
        // Components are decoded first: an escaped "/" separates, trailing ones do not count.
        {*URL::fromString("file:///a/b%2Fc.d"), {"/", "a", "b", "c.d"}, "c.d", "d"},
        {*URL::fromString("file:///a/b%2F"), {"/", "a", "b"}, "b", ""},
        {*URL::fromString("file:///a//b///"), {"/", "a", "b"}, "b", ""},
        {*URL::fromString("file:///caf%C3%A9/r%C3%A9sum%C3%A9.pdf"),
         {"/", "caf\xC3\xA9", "r\xC3\xA9sum\xC3\xA9.pdf"},
         "r\xC3\xA9sum\xC3\xA9.pdf",
         "pdf"},
        // Bytes that are not UTF-8 are components like any other.
        {*URL::fromString("file:///bad%FF/ok.txt"), {"/", "bad\xFF", "ok.txt"}, "ok.txt", "txt"},
        {*URL::fromString("file:///ok/bad%FF"), {"/", "ok", "bad\xFF"}, "bad\xFF", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.url.pathComponents(), c.components) << c.url.absoluteString();
        EXPECT_EQ(c.url.lastPathComponent(), c.last) << c.url.absoluteString();
        EXPECT_EQ(c.url.pathExtension(), c.extension) << c.url.absoluteString();
    }
}

TEST(URLTest, DeletingAndAppendingExtension) {
    // The parent is a folder by definition, so it ends in a slash whatever the child was; the
    // parent of "/a" is the root.
    EXPECT_EQ(URL::fileURLWithPath("/a/b", false).deletingLastPathComponent().absoluteString(),
              "file:///a/");
    EXPECT_EQ(URL::fileURLWithPath("/a/b", true).deletingLastPathComponent().absoluteString(),
              "file:///a/");
    EXPECT_EQ(URL::fileURLWithPath("/a", false).deletingLastPathComponent().absoluteString(),
              "file:///");
    EXPECT_EQ(URL::fileURLWithPath("/a/b", false).appendingPathExtension("tar gz").absoluteString(),
              "file:///a/b.tar%20gz");
    // For a folder the extension goes before the closing slash: "/a/b/" becomes "/a/b.app/", which
    // is still a folder.
    EXPECT_EQ(URL::fileURLWithPath("/a/b", true).appendingPathExtension("app").absoluteString(),
              "file:///a/b.app/");
}

TEST(URLTest, FromStringRepairsAndRefuses) {
    // Stray characters such as spaces and raw bytes are escaped, and escapes already there are
    // kept, so "%C3%A9" is not escaped twice. A "%" without two hex digits after it refuses the
    // whole text, because it cannot be told what was meant. The first "#" starts the fragment, and
    // later ones are escaped inside it: "#b#c" becomes "#b%23c". A port has to be digits only. The
    // path given in refused rows is not compared.
    struct Case {
        const char* text;
        std::optional<std::string> absolute;  // nullopt: refused
        const char* path;
    } cases[] = {
        {"file:///tmp/a b", "file:///tmp/a%20b", "/tmp/a b"},
        {"file:///Users/alice/Library/Caches/", "file:///Users/alice/Library/Caches/",
         "/Users/alice/Library/Caches"},
        {"file:///tmp/caf\xC3\xA9", "file:///tmp/caf%C3%A9", "/tmp/caf\xC3\xA9"},
        {"file:///tmp/%C3%A9", "file:///tmp/%C3%A9", "/tmp/\xC3\xA9"},
        {"file:///tmp/a+b", "file:///tmp/a+b", "/tmp/a+b"},
        {"file:///a#b#c", "file:///a#b%23c", "/a"},
        // Escapes that are well formed but not UTF-8 give the bytes they name.
        {"file:///tmp/%FF", "file:///tmp/%FF", "/tmp/\xFF"},
        {"file:///tmp/50%zz", std::nullopt, ""},
        {"file:///tmp/50%", std::nullopt, ""},
        {"file:///tmp/%4", std::nullopt, ""},
        {"", std::nullopt, ""},
        {"1http://x/", std::nullopt, ""},
        {"http://example.com:8a/", std::nullopt, ""},
        // Parts found alike in text that needs escapes and text that needs none.
        {"http://[::1]:8080/a?b#c", "http://[::1]:8080/a?b#c", "/a"},
        {"https://h/a b?q r#f g", "https://h/a%20b?q%20r#f%20g", "/a b"},
        {"relative/path?x", "relative/path?x", "relative/path"},
        {"http://h:80?q", "http://h:80?q", ""},
        {"http://h:8 0/", std::nullopt, ""},
        {"mailto:a@b#c#d", "mailto:a@b#c%23d", "a@b"},
    };
    for (const auto& c : cases) {
        auto u = URL::fromString(c.text);
        // Has to stop the test on a mismatch, because the lines below dereference both optionals.
        ASSERT_EQ(u.has_value(), c.absolute.has_value()) << c.text;
        if (!u) continue;
        EXPECT_EQ(u->absoluteString(), *c.absolute) << c.text;
        EXPECT_EQ(u->path(), c.path) << c.text;
    }
}

// The host keeps its upper-case letter and comes without the user and the port. A mailto URL has
// no slashes after its scheme, so the whole address is its path.
TEST(URLTest, OtherSchemesKeepTheirParts) {
    auto u = URL::fromString("https://user@Example.com:8443/a%20b/c?q=1&r=2#frag");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->scheme(), "https");
    EXPECT_FALSE(u->isFileURL());
    EXPECT_EQ(u->host(), "Example.com");
    EXPECT_EQ(u->path(), "/a b/c");
    EXPECT_EQ(u->query(), "q=1&r=2");
    EXPECT_EQ(u->fragment(), "frag");
    auto mail = URL::fromString("mailto:someone@example.com");
    ASSERT_TRUE(mail);
    EXPECT_EQ(mail->scheme(), "mailto");
    EXPECT_EQ(mail->path(), "someone@example.com");
}

TEST(URLTest, EqualityAndHashFollowTheAbsoluteString) {
    URL a = URL::fileURLWithPath("/x y", false);
    URL b = *URL::fromString("file:///x%20y");
    URL dir = URL::fileURLWithPath("/x y", true);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, dir);
    std::unordered_set<URL> set{a, b, dir};
    EXPECT_EQ(set.size(), 2u);
    EXPECT_EQ(std::hash<URL>()(a), platform::URLHash()(b));
}

// A kept copy is the same URL in every part, and lets go of the values a walk attached.
TEST(URLTest, PooledCopyKeepsEveryPart) {
    // The samples cover a name that needs escapes, a URL with every part filled in, and the empty
    // URL. Only the first carries a resource cache, so it is the one that shows the copy dropping
    // it.
    URL file = URL::fileURLWithPath("/a b/c%d", false);
    file.setResourceCache(std::make_shared<const platform::FileStatus>());
    URL web = *URL::fromString("https://user@Example.com:8443/a%20b/c?q=1&r=2#frag");
    for (const URL& u : {file, web, URL()}) {
        const URL copy = u.pooledCopy();
        EXPECT_EQ(copy.absoluteString(), u.absoluteString());
        EXPECT_EQ(copy.path(), u.path());
        EXPECT_EQ(copy.hasDirectoryPath(), u.hasDirectoryPath());
        EXPECT_EQ(copy.host(), u.host());
        EXPECT_EQ(copy.query(), u.query());
        EXPECT_EQ(copy.fragment(), u.fragment());
        // Copying a copy must change nothing either, so a caller need not know whether a URL was
        // pooled before.
        EXPECT_EQ(copy.pooledCopy().absoluteString(), u.absoluteString());
        EXPECT_FALSE(copy.resourceCache());
    }
}

// Decoding fails only where "%" is not followed by two hex digits, in either letter case. What the
// bytes mean is not judged: "%C0%AF" and "%ED%A0%80" are not valid UTF-8, yet they come back as
// they are. A refusal is an empty optional, which differs from an empty string.
TEST(URLTest, PercentDecodeRefusesBrokenEscapesOnly) {
    EXPECT_EQ(platform::percentDecode("a%20b%2B"), "a b+");
    EXPECT_EQ(platform::percentDecode("%e6%97%a5"), "\xE6\x97\xA5");
    EXPECT_FALSE(platform::percentDecode("%"));
    EXPECT_FALSE(platform::percentDecode("%g0"));
    // Bytes that are not UTF-8 are a name's bytes all the same.
    EXPECT_EQ(platform::percentDecode("%C3"), "\xC3");
    EXPECT_EQ(platform::percentDecode("%C0%AF"), "\xC0\xAF");
    EXPECT_EQ(platform::percentDecode("%ED%A0%80"), "\xED\xA0\x80");
}

// A name on Linux is any bytes but "/" and NUL: the URL keeps them exactly and encodes them,
// and only its title is made readable.
TEST(URLTest, NamesThatAreNotUtf8KeepTheirBytes) {
    // In the title each byte that does not belong to a valid character becomes one U+FFFD, so
    // "\xC0\xAF" turns into two of them. Valid text such as "caf\xC3\xA9" is shown unchanged.
    // Since different names can share a title, it cannot serve to find the file again.
    struct Case {
        const char* name;
        const char* encoded;
        const char* title;
    } cases[] = {
        {"bad\xFF", "bad%FF", "bad\xEF\xBF\xBD"},
        {"\xC3", "%C3", "\xEF\xBF\xBD"},                                    // a lone lead byte
        {"x\xC0\xAF.txt", "x%C0%AF.txt", "x\xEF\xBF\xBD\xEF\xBF\xBD.txt"},  // an overlong "/"
        {"caf\xC3\xA9", "caf%C3%A9", "caf\xC3\xA9"},
    };
    for (const auto& c : cases) {
        const std::string path = std::string("/tmp/") + c.name;
        URL u = URL::fileURLWithPath(path, false);
        EXPECT_EQ(u.absoluteString(), std::string("file:///tmp/") + c.encoded) << c.encoded;
        EXPECT_EQ(u.path(), path) << c.encoded;
        EXPECT_EQ(u.lastPathComponent(), c.name) << c.encoded;
        EXPECT_EQ(u.displayName(), c.title) << c.encoded;
        EXPECT_EQ(u.pathComponents().back(), c.name) << c.encoded;
        // Compares an optional with a URL: a refused parse is unequal to any URL, so it fails the
        // check without being dereferenced.
        EXPECT_EQ(URL::fromString(u.absoluteString()), u) << c.encoded;

        // Appending the name and deleting it again has to give back the very same folder URL, with
        // the odd bytes in both the parent and the child.
        URL dir = URL::fileURLWithPath(path, true);
        URL child = dir.appendingPathComponent(c.name, false);
        EXPECT_EQ(child.path(), path + "/" + c.name) << c.encoded;
        EXPECT_EQ(child.deletingLastPathComponent(), dir) << c.encoded;
    }
}
