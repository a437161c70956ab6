/*
 * Checks a store of preferences that keeps each domain in its own property list file under the
 * user's Library folder. A test writes through one UserDefaults and usually reads through another,
 * so that what is compared was kept outside the first object. Where the file lies depends on
 * shared state, namely the temporary root, the login name and the main bundle, and the last two
 * are changed midway to see that the store follows.
 */
#include "Platform/Foundation/UserDefaults.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "Platform/Foundation/Bundle.h"
#include "Platform/System/UserIdentity.h"
#include "tests/support/TempRoot.h"

namespace platform {
namespace {

class UserDefaultsTest : public testsupport::TempRootTest {
  protected:
    // The main bundle is process-wide and decides the domain of standard(). It is unset here so
    // that one test's bundle does not choose the file for the next.
    void TearDown() override {
        Bundle::setMain(std::string());
        TempRootTest::TearDown();
    }
    // Gives the real path under the temporary root, which stat() needs; filePath() and exists()
    // work with the logical one.
    std::string prefs(const std::string& domain) {
        return host("/Users/alice/Library/Preferences/" + domain + ".plist");
    }
};

TEST_F(UserDefaultsTest, ValuesPersistAcrossInstancesInTheDomainFile) {
    {
        // The block ends this object's life before the file is examined, so the values read later
        // cannot come from its memory.
        UserDefaults d("com.example.tool");
        EXPECT_EQ(d.filePath(), "/Users/alice/Library/Preferences/com.example.tool.plist");
        d.set("name", "value");
        d.set("count", Int64(42));
        d.set("flag", true);
        d.set("when", Date(1580702706));
    }
    struct stat st;
    ASSERT_EQ(::stat(prefs("com.example.tool").c_str(), &st), 0);
    // The mask takes in the special bits as well as the permissions, so the file must be readable
    // and writable by its owner and nothing else.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    UserDefaults again("com.example.tool");
    EXPECT_EQ(again.stringForKey("name"), "value");
    EXPECT_EQ(again.integerForKey("count"), 42);
    EXPECT_TRUE(again.boolForKey("flag"));
    EXPECT_EQ(again.objectForKey("when"), PlistValue(Date(1580702706)));
    // The keys come back in the order they were set, not sorted, so the order also survives being
    // saved.
    EXPECT_EQ(again.dictionaryRepresentation().keys(),
              (std::vector<std::string>{"name", "count", "flag", "when"}));
    EXPECT_EQ(again.objectForKey("missing"), std::nullopt);

    // Other domains are other files.
    UserDefaults other("com.example.other");
    EXPECT_EQ(other.objectForKey("name"), std::nullopt);
}

TEST_F(UserDefaultsTest, RemovalIsPersistedAndANullValueRemoves) {
    UserDefaults d("com.example.tool");
    d.set("a", 1);
    d.set("b", 2);
    d.set("c", 3);
    d.removeObjectForKey("a");
    // Setting a null value acts as a removal: the key disappears and is not stored with an empty
    // value, which leaves only "c".
    d.set("b", PlistValue());
    UserDefaults again("com.example.tool");
    EXPECT_EQ(again.dictionaryRepresentation().keys(), (std::vector<std::string>{"c"}));
}

TEST_F(UserDefaultsTest, AnExistingFileIsReadOnFirstUse) {
    PlistDict values;
    values.set("Version", "3.1");
    ASSERT_TRUE(writePlistFile("/Users/alice/Library/Preferences/com.example.app.plist", values,
                               PlistFormat::Binary));
    UserDefaults d("com.example.app");
    EXPECT_EQ(d.stringForKey("Version"), "3.1");
    // Writing one key must keep the others. If the file were saved from a store that had not
    // loaded it first, "Version" would be lost.
    d.set("Other", 1);
    EXPECT_EQ(UserDefaults("com.example.app").stringForKey("Version"), "3.1");
}

TEST_F(UserDefaultsTest, TypedReadsConvertLikeThePlatform) {
    UserDefaults d("com.example.types");
    d.set("int", Int64(-7));
    d.set("real", 3.9);
    d.set("negReal", -2.5);
    d.set("yes", true);
    d.set("no", false);
    d.set("numText", " -12abc");
    d.set("yesText", "YES");
    d.set("trueText", "true");
    d.set("noText", "no");
    d.set("zeros", "-007");
    d.set("zeroText", "000");
    d.set("word", "hello");
    d.set("list", PlistArray{PlistValue(1)});

    // Each stored value is read as all three types. Reals are cut toward zero, so 3.9 gives 3 and
    // -2.5 gives -2. Text gives its leading number after spaces, so " -12abc" is -12, and text
    // without one gives 0. As a boolean, text is true for words such as "YES" or for a number
    // other than zero: "-007" is true and "000" is false. A list has no text form and reads like a
    // missing key, except through objectForKey.
    struct Row {
        const char* key;
        Int integer;
        bool boolean;
        std::optional<std::string> text;
    };
    const Row rows[] = {
        {"int", -7, true, "-7"},
        {"real", 3, true, "3.9"},
        {"negReal", -2, true, "-2.5"},
        {"yes", 1, true, "1"},
        {"no", 0, false, "0"},
        {"numText", -12, true, " -12abc"},
        {"yesText", 0, true, "YES"},
        {"trueText", 0, true, "true"},
        {"noText", 0, false, "no"},
        {"zeros", -7, true, "-007"},
        {"zeroText", 0, false, "000"},
        {"word", 0, false, "hello"},
        {"list", 0, false, std::nullopt},
        {"missing", 0, false, std::nullopt},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(d.integerForKey(r.key), r.integer) << r.key;
        EXPECT_EQ(d.boolForKey(r.key), r.boolean) << r.key;
        EXPECT_EQ(d.stringForKey(r.key), r.text) << r.key;
    }
}

TEST_F(UserDefaultsTest, AValueThatIsNoPropertyListIsRefusedAndDoesNotBlockLaterWrites) {
    UserDefaults d("com.example.tool");
    // The explicit length keeps the NUL inside the string; built from the literal alone it would
    // end at "a" and be a valid value. The bad value must not stay in the store, or each later
    // save would fail with it.
    d.set("bad", std::string("a\0b", 3));
    EXPECT_EQ(d.objectForKey("bad"), std::nullopt);
    d.set("good", "ok");
    EXPECT_TRUE(d.synchronize());
    EXPECT_EQ(UserDefaults("com.example.tool").stringForKey("good"), "ok");
}

TEST_F(UserDefaultsTest, DomainsThatCannotBeFileNamesStayInMemory) {
    // Used as a file name, "../escape" would lead out of Preferences to
    // "/Users/alice/Library/escape.plist", and "a/b" would need a folder "a". Such a domain still
    // answers reads from memory, and synchronize() returning false is how a caller learns that
    // nothing was saved.
    for (const char* name : {"../escape", "a/b", "..", ""}) {
        UserDefaults d(name);
        d.set("k", "v");
        EXPECT_EQ(d.stringForKey("k"), "v") << name;
        EXPECT_FALSE(d.synchronize()) << name;
        EXPECT_EQ(d.filePath(), "") << name;
    }
    EXPECT_FALSE(exists("/Users/alice/Library/escape.plist"));
    EXPECT_FALSE(exists("/Users/alice/Library/Preferences/a"));
}

TEST_F(UserDefaultsTest, TheFileFollowsTheLoginNameAndTheRoot) {
    UserDefaults d("com.example.tool");
    d.set("who", "alice");
    // The same object is used throughout. After the name changes it must neither show alice's
    // value nor write it into bob's file, and on the way back it must find hers unchanged.
    setUserName("bob");
    EXPECT_EQ(d.objectForKey("who"), std::nullopt);
    d.set("who", "bob");
    EXPECT_TRUE(exists("/Users/bob/Library/Preferences/com.example.tool.plist"));
    setUserName("alice");
    EXPECT_EQ(d.stringForKey("who"), "alice");
}

TEST_F(UserDefaultsTest, StandardUsesTheMainBundleIdentifierOrTessaly) {
    // With no main bundle there is no identifier, so standard() uses its fixed fallback domain.
    Bundle::setMain(std::string());
    EXPECT_EQ(UserDefaults::standard().domain(), "Tessaly");
    UserDefaults::standard().set("k", 1);
    EXPECT_TRUE(exists("/Users/alice/Library/Preferences/Tessaly.plist"));

    mkdir("/Applications/Host.app/Contents");
    PlistDict info;
    info.set("CFBundleIdentifier", "com.example.host");
    ASSERT_TRUE(writePlistFile("/Applications/Host.app/Contents/Info.plist", info));
    Bundle::setMain("/Applications/Host.app");
    EXPECT_EQ(UserDefaults::standard().domain(), "com.example.host");
    // The domain is worked out anew once the main bundle changes, so the 1 saved under the
    // fallback is not visible here and is not carried over.
    EXPECT_EQ(UserDefaults::standard().objectForKey("k"), std::nullopt);
    UserDefaults::standard().set("k", 2);
    // A separate object opened by name reads the 2, which shows that standard() shares its file
    // with any other user of that domain.
    EXPECT_EQ(UserDefaults("com.example.host").integerForKey("k"), 2);
}

}  // namespace
}  // namespace platform
