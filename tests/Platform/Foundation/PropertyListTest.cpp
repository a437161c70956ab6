/*
 * Checks property lists in their XML and binary forms: what survives a round trip, what is
 * refused, the limits on depth, values and bytes, and the ordered dictionary. Most tests build a
 * value, serialize it and compare it with what the parser gives back; others feed the parser XML
 * put together by hand. The file tests take the same route through logical paths under a temporary
 * root, and also look at the host files for modes and leftovers.
 */
#include "Platform/Foundation/PropertyList.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <cmath>
#include <filesystem>

#include "tests/support/AppBuilder.h"
#include "tests/support/TempRoot.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// The body goes in as it stands, without escaping, so callers pass markup and not plain text.
std::string xmlDocument(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n" +
           body + "\n</plist>\n";
}

// Records a failure without ending the test, since a fatal assertion cannot be used in a function
// that returns a value. The caller then gets a null value.
PlistValue parseOrFail(const std::string& bytes) {
    Error error;
    auto v = parsePlist(bytes, &error);
    EXPECT_TRUE(v.has_value()) << error.localizedDescription;
    return v ? *v : PlistValue();
}

PlistValue roundTrip(const PlistValue& v, PlistFormat format) {
    auto bytes = serializePlist(v, format);
    EXPECT_TRUE(bytes.has_value());
    return bytes ? parseOrFail(*bytes) : PlistValue();
}

// Gathers the edge values of each type in one dictionary. Keys are set out of alphabetical order,
// so that a writer or reader that sorts them is noticed.
PlistValue richValue() {
    PlistDict inner;
    inner.set("empty", PlistDict());
    inner.set("list", PlistArray{PlistValue("x"), PlistValue(PlistArray{}), PlistValue(1.5)});
    PlistDict d;
    // Two-byte and four-byte UTF-8 sequences next to characters that XML has to escape. The
    // literal is split after \x9F because the e that follows would be taken as another digit of
    // the hex escape.
    d.set("zeta",
          "Gr\xC3\xBC\xC3\x9F"
          "e \xF0\x9F\x98\x80 <&> \"q\"");
    d.set("alpha", Int64(0));
    d.set("negative", Int64(-1));
    d.set("min", Int64(INT64_MIN));
    d.set("max", Int64(INT64_MAX));
    // Does not fit a signed 64-bit integer, so it has to come back marked as unsigned.
    d.set("unsignedMax", std::uint64_t(UINT64_MAX));
    d.set("real", 0.1);
    // The smallest positive double. The XML form has to print enough digits for it to read back as
    // the same value.
    d.set("tiny", 5e-324);
    d.set("yes", true);
    d.set("no", false);
    // Whole seconds, because the date text of the XML form has no fraction.
    d.set("date", Date(1580702706));
    d.set("data", PlistData{{0x00, 0xFF, 0x10, 0x80}});
    d.set("noData", PlistData{});
    d.set("", "empty key");
    d.set("inner", inner);
    return d;
}

TEST(PropertyListTest, ValuesRoundTripThroughXMLAndBinary) {
    PlistValue v = richValue();
    for (auto format : {PlistFormat::XML, PlistFormat::Binary}) {
        PlistValue back = roundTrip(v, format);
        EXPECT_EQ(back, v) << (format == PlistFormat::XML ? "XML" : "binary");
        ASSERT_TRUE(back.isDict());
        // Equality of dictionaries ignores order, so the order of the keys is compared on its own.
        EXPECT_EQ(back.asDict()->keys(), v.asDict()->keys());
        EXPECT_TRUE(back["unsignedMax"]->isUnsignedInteger());
        EXPECT_EQ(*back["negative"]->asInteger(), -1);
    }
    // A UID survives the binary form, where keyed archives keep it.
    PlistValue uid = PlistArray{PlistUID{7}, PlistUID{300000}};
    // 7 fits in one byte and 300000 does not fit in two, so different widths are covered.
    EXPECT_EQ(roundTrip(uid, PlistFormat::Binary), uid);
}

TEST(PropertyListTest, DictionaryKeysKeepTheOrderOfTheFile) {
    std::string body = "<dict>";
    std::vector<std::string> keys;
    for (int i = 0; i < 40; ++i) {  // enough keys for libplist to index them by hash
        // 17 and 40 share no factor, so this gives each number from 0 to 39 once, out of order:
        // k0, k17, k34, k11 and so on.
        keys.push_back("k" + std::to_string((i * 17) % 40));
        body += "<key>" + keys.back() + "</key><integer>" + std::to_string(i) + "</integer>";
    }
    body += "</dict>";
    PlistValue v = parseOrFail(xmlDocument(body));
    ASSERT_TRUE(v.isDict());
    EXPECT_EQ(v.asDict()->keys(), keys);
    EXPECT_EQ(roundTrip(v, PlistFormat::Binary).asDict()->keys(), keys);
    // k17 was made at i = 1, so a lookup that mixed up the entries would give another number.
    EXPECT_EQ(*v["k17"]->asInteger(), 1);
}

TEST(PropertyListTest, DatesConvertBetweenTheListEpochAnd1970) {
    // The seconds count from 1970, but a binary list counts from 2001, which is 978307200 seconds
    // later. The date 1580702706 is therefore stored there as 602395506, and dates before 2001 as
    // negative numbers.
    const std::pair<const char*, double> cases[] = {
        {"2001-01-01T00:00:00Z", 978307200},   {"2020-02-03T04:05:06Z", 1580702706},
        {"1970-01-01T00:00:00Z", 0},           {"1969-12-31T23:59:59Z", -1},
        {"2100-01-01T00:00:00Z", 4102444800},  // beyond 32-bit seconds since 2001
        {"1900-01-01T00:00:00Z", -2208988800},
    };
    for (const auto& [text, seconds] : cases) {
        PlistValue v = parseOrFail(xmlDocument(std::string("<date>") + text + "</date>"));
        ASSERT_TRUE(v.isDate()) << text;
        EXPECT_EQ(v.asDate()->timeIntervalSince1970(), seconds) << text;

        auto xml = serializePlist(Date(seconds), PlistFormat::XML);
        ASSERT_TRUE(xml);
        EXPECT_NE(xml->find(std::string("<date>") + text + "</date>"), std::string::npos) << *xml;
        EXPECT_EQ(roundTrip(Date(seconds), PlistFormat::Binary), PlistValue(Date(seconds)));
    }
    // The binary form keeps fractions exactly, also just before the list epoch.
    for (double s : {1580702706.25, 978307199.5, -0.125, 4102444800.75})
        EXPECT_EQ(roundTrip(Date(s), PlistFormat::Binary), PlistValue(Date(s))) << s;
}

TEST(PropertyListTest, LargeUnsignedAndNegativeIntegersAreToldApart) {
    // The first item is 2^64 - 1, which has the same 64 bits as -1, so a reader that drops the
    // sign information would make the first two equal. The other two are the ends of the signed
    // range.
    PlistValue v = parseOrFail(
        xmlDocument("<array><integer>18446744073709551615</integer><integer>-1</integer>"
                    "<integer>9223372036854775807</integer><integer>-9223372036854775808"
                    "</integer></array>"));
    ASSERT_TRUE(v.isArray());
    const PlistArray& a = *v.asArray();
    ASSERT_EQ(a.size(), 4u);
    ASSERT_TRUE(a[0].isUnsignedInteger());
    EXPECT_EQ(*a[0].asUnsignedInteger(), UINT64_MAX);
    EXPECT_EQ(a[1], PlistValue(Int64(-1)));
    EXPECT_EQ(a[2], PlistValue(Int64(INT64_MAX)));
    EXPECT_EQ(a[3], PlistValue(Int64(INT64_MIN)));
    // Unsigned values that fit are ordinary integers.
    EXPECT_TRUE(PlistValue(std::uint64_t(5)).isInteger());
}

TEST(PropertyListTest, MalformedInputIsRefused) {
    // A valid list, cut short by 10 bytes for the last case. The binary format ends with a 32-byte
    // trailer that says where the objects are, so the cut leaves no whole trailer.
    auto binary = serializePlist(richValue(), PlistFormat::Binary);
    ASSERT_TRUE(binary);
    const std::pair<const char*, std::string> cases[] = {
        {"empty", ""},
        {"garbage", "garbage"},
        {"unclosed dict", "<plist><dict><key>a</key><string>x</string>"},
        {"mismatched tags", "<plist><array><string>a</array></plist>"},
        {"value without key", "<plist><dict><string>x</string></dict></plist>"},
        {"no value", "<plist></plist>"},
        {"binary garbage", "bplist00garbage"},
        {"truncated binary", binary->substr(0, binary->size() - 10)},
    };
    for (const auto& [what, bytes] : cases) {
        // A fresh error for each case, so that a code left by the one before cannot pass the
        // checks.
        Error error;
        EXPECT_FALSE(parsePlist(bytes, &error).has_value()) << what;
        // Text and binary input report the same domain and code, which sets malformed bytes apart
        // from a file that cannot be opened: that one gives the POSIX domain.
        EXPECT_EQ(error.domain, "NSCocoaErrorDomain") << what;
        EXPECT_EQ(error.code, 3840) << what;
    }
}

// Puts all openings before all closings: two levels of array give <array><array></array></array>.
// With the dictionary markup the innermost key has no value, so that form suits only cases that
// are to be refused.
std::string nested(const std::string& open, const std::string& close, int levels) {
    std::string body;
    for (int i = 0; i < levels; ++i) body += open;
    for (int i = 0; i < levels; ++i) body += close;
    return xmlDocument(body);
}

// Outside bytes are measured before anything is built: a nesting that would exhaust the stack,
// or a list that expands past its bounds, is refused, not parsed.
TEST(PropertyListTest, ListsBeyondTheLimitsAreRefusedBeforeTheyAreBuilt) {
    PlistLimits small;
    small.maxDepth = 8;
    small.maxNodes = 100;
    small.maxBytes = 4096;
    // Holds 150 items, not 100, to pass the limit of 100 values.
    PlistArray hundred(150, PlistValue(Int64(1)));
    // Three strings of 2000 characters make 6000 bytes against a limit of 4096. The array has only
    // four values on two levels, so neither of the other limits is reached.
    PlistArray bigStrings(3, PlistValue(std::string(2000, 'x')));
    struct Case {
        const char* what;
        std::string bytes;
        // Left empty in the first two cases: the default limits must already refuse 100 000
        // levels.
        PlistLimits limits;
    };
    const Case cases[] = {
        {"XML nested 100 000 deep", nested("<array>", "</array>", 100000), {}},
        {"XML dictionaries nested deep", nested("<dict><key>k</key>", "</dict>", 100000), {}},
        {"XML past the depth", nested("<array>", "</array>", 11), small},
        {"XML past the values", *serializePlist(PlistValue(hundred), PlistFormat::XML), small},
        {"binary past the values", *serializePlist(PlistValue(hundred), PlistFormat::Binary),
         small},
        {"XML past the bytes", *serializePlist(PlistValue(bigStrings), PlistFormat::XML), small},
        // libplist's writer shares the equal strings: 2 KB on disk, 6 KB once expanded.
        {"binary expanding past the bytes",
         *serializePlist(PlistValue(bigStrings), PlistFormat::Binary), small},
    };
    for (const auto& c : cases) {
        std::string why;
        // The check is run alone for its reason, then the parser must refuse the same bytes by
        // itself, here with no error object to fill.
        EXPECT_FALSE(checkPlistShape(c.bytes, c.limits, &why)) << c.what;
        EXPECT_FALSE(why.empty()) << c.what;
        EXPECT_FALSE(parsePlist(c.bytes, nullptr, c.limits)) << c.what;
    }
    // Within the limits the same shapes parse, a wide array included.
    EXPECT_TRUE(parsePlist(nested("<array>", "</array>", 6), nullptr, small));
    // Wide instead of deep: 20 000 items on one level pass the default limits.
    PlistArray wide(20000, PlistValue("v"));
    auto parsed = parsePlist(*serializePlist(PlistValue(wide), PlistFormat::Binary));
    ASSERT_TRUE(parsed && parsed->asArray());
    EXPECT_EQ(parsed->asArray()->size(), wide.size());
}

// Lists other programs wrote get the tight limits: a 16 KB list of shared references that the
// general limits let through (four million values once built) is refused unbuilt, and so is
// any list above 1 MiB, while a real one of a few thousand values still reads.
TEST(PropertyListTest, OutsideListLimitsRefuseSharedReferenceBombsAndLargeFiles) {
    PlistDict top;
    top.set("CFBundleIdentifier", "com.example.bomb");
    const std::string bomb = testsupport::sharedReferencePlist(top);
    // Keeps the sample near 16 KB. It is then far below the 1 MiB bound, so its refusal must come
    // from the number of values.
    EXPECT_GT(bomb.size(), 15000u);
    EXPECT_LT(bomb.size(), 17000u);
    // Only measures the list. Parsing it under the general limits would build the four million
    // values.
    EXPECT_TRUE(checkPlistShape(bomb, PlistLimits{}));
    Error error;
    EXPECT_FALSE(parsePlist(bomb, &error, PlistLimits::outsideList()));
    EXPECT_NE(error.localizedDescription.find("too many values"), std::string::npos)
        << error.localizedDescription;

    // A single string of 1048576 + 10 characters: two values in all, so the size alone gets it
    // refused.
    PlistArray large(1, PlistValue(std::string((1 << 20) + 10, 'x')));
    EXPECT_FALSE(parsePlist(*serializePlist(PlistValue(large), PlistFormat::Binary), nullptr,
                            PlistLimits::outsideList()));
    PlistDict real;
    for (int i = 0; i < 3000; ++i) real.set("key" + std::to_string(i), "value");
    EXPECT_TRUE(parsePlist(*serializePlist(PlistValue(real), PlistFormat::Binary), nullptr,
                           PlistLimits::outsideList()));
}

TEST(PropertyListTest, ValuesThatCannotBeStoredAreRefusedNotTruncated) {
    // Texts with a NUL are given an explicit length, because a plain literal would stop at the NUL
    // and turn a\0b into a valid a. The byte 0xFF occurs nowhere in valid UTF-8.
    const std::pair<const char*, PlistValue> cases[] = {
        {"null", PlistValue()},
        {"null inside an array", PlistArray{PlistValue(1), PlistValue()}},
        {"NUL in a text", std::string("a\0b", 3)},
        {"ill-formed text", std::string("a\xFF")},
        {"NUL in a key",
         [] {
             // Filled inside a lambda because set has to run before the dictionary becomes a value
             // in the table.
             PlistDict d;
             d.set(std::string("k\0x", 3), 1);
             return PlistValue(d);
         }()},
        {"date that is not finite", Date(NAN)},
    };
    for (const auto& [what, value] : cases) {
        // Both forms must refuse the same values, so that a caller can change the format without
        // changing what can be stored.
        for (auto format : {PlistFormat::XML, PlistFormat::Binary}) {
            Error error;
            EXPECT_FALSE(serializePlist(value, format, &error).has_value()) << what;
            EXPECT_FALSE(error.localizedDescription.empty()) << what;
        }
    }
}

TEST(PropertyListTest, DictionaryReplacesInPlaceAndComparesWithoutOrder) {
    PlistDict d;
    d.set("b", 1);
    d.set("a", 2);
    // Gives b a new value of another type but keeps its place, so the order stays b, a.
    d.set("b", "three");
    EXPECT_EQ(d.keys(), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(*d.find("b")->asString(), "three");
    PlistDict other;
    other.set("a", 2);
    other.set("b", "three");
    EXPECT_EQ(d, other);
    // The result tells whether the key was there, so a second erase gives false.
    EXPECT_TRUE(d.erase("a"));
    EXPECT_FALSE(d.erase("a"));
    EXPECT_FALSE(d == other);
    // A lookup by key in a value that is no dictionary gives a null pointer instead of failing.
    EXPECT_EQ(PlistValue(1)["a"], nullptr);
}

// Large dictionaries find keys through an index; it must follow every change and every copy.
TEST(PropertyListTest, LargeDictionaryKeepsOrderAndFindsEveryKeyAfterChanges) {
    PlistDict d;
    for (int i = 0; i < 1000; ++i) d.set("k" + std::to_string(i), i);
    d.set("k5", "five");  // replaced in place
    EXPECT_EQ(d.size(), 1000u);
    EXPECT_EQ(d.keys()[5], "k5");
    EXPECT_EQ(*d.find("k5")->asString(), "five");
    // Copied while the dictionary is large, before the erasures. The last checks show that they
    // reach neither the entries nor the lookups of the copy.
    PlistDict copy = d;
    EXPECT_TRUE(d.erase("k0"));
    // Leaves nine entries, k991 to k999. The last one moves from position 999 to 8, so a lookup
    // that kept old positions would miss it.
    for (int i = 1; i <= 990; ++i)
        ASSERT_TRUE(d.erase("k" + std::to_string(i)));  // drops below the index size
    EXPECT_EQ(d.find("k3"), nullptr);
    ASSERT_NE(d.find("k999"), nullptr);
    EXPECT_EQ(*d.find("k999")->asInteger(), 999);
    d.set("new", 1);
    EXPECT_EQ(d.keys().back(), "new");
    EXPECT_EQ(copy.size(), 1000u);
    ASSERT_NE(copy.find("k0"), nullptr);
    EXPECT_EQ(*copy.find("k500")->asInteger(), 500);
}

class PropertyListFileTest : public testsupport::TempRootTest {
  protected:
    void SetUp() override {
        // The base class has to set up the root first, as the folder is made inside it.
        TempRootTest::SetUp();
        mkdir("/Library/Preferences");
    }
};

TEST_F(PropertyListFileTest, WritesThroughTheRootAtomicallyAndReadsBack) {
    const std::string path = "/Library/Preferences/com.example.test.plist";
    for (auto format : {PlistFormat::XML, PlistFormat::Binary}) {
        Error error;
        ASSERT_TRUE(writePlistFile(path, richValue(), format, &error))
            << error.localizedDescription;
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix.
        EXPECT_EQ(read(path).rfind(format == PlistFormat::XML ? "<?xml" : "bplist00", 0), 0u);
        // The second round writes the binary form over the XML file, so replacing is covered as
        // well as creating.
        auto back = readPlistFile(path, &error);
        ASSERT_TRUE(back) << error.localizedDescription;
        EXPECT_EQ(*back, richValue());
    }
    // Nothing but the file itself is left in the folder.
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(host("/Library/Preferences")))
        names.push_back(e.path().filename());
    EXPECT_EQ(names, (std::vector<std::string>{"com.example.test.plist"}));
    struct stat st;
    ASSERT_EQ(::stat(host(path).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(PropertyListFileTest, ReplacingAFileKeepsItsModeAndANewFileTakesTheGivenMode) {
    writeFile("/Library/Preferences/kept.plist", "old");
    ::chmod(host("/Library/Preferences/kept.plist").c_str(), 0640);
    // No mode is given, and 0640 differs from the 0644 that a new file gets by default, so the
    // result has to come from the old file.
    ASSERT_TRUE(writePlistFile("/Library/Preferences/kept.plist", PlistValue(1)));
    ASSERT_TRUE(writePlistFile("/Library/Preferences/private.plist", PlistValue(1),
                               PlistFormat::XML, nullptr, 0600));
    struct stat st;
    ASSERT_EQ(::stat(host("/Library/Preferences/kept.plist").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    ASSERT_EQ(::stat(host("/Library/Preferences/private.plist").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(readPlistFile("/Library/Preferences/kept.plist"), PlistValue(1));
}

TEST_F(PropertyListFileTest, FailuresAreReportedAndLeaveNothingBehind) {
    Error error;
    EXPECT_FALSE(readPlistFile("/Library/missing.plist", &error));
    EXPECT_EQ(error.domain, "NSPOSIXErrorDomain");
    EXPECT_EQ(error.code, ENOENT);

    // Missing parent folders are not created for the caller, as the check on /No shows.
    EXPECT_FALSE(
        writePlistFile("/No/Such/Folder/x.plist", PlistValue(1), PlistFormat::XML, &error));
    EXPECT_FALSE(exists("/No"));

    // A null value cannot be serialized, so the call fails without leaving an empty file under the
    // name.
    EXPECT_FALSE(writePlistFile("/Library/Preferences/bad.plist", PlistValue()));
    EXPECT_FALSE(exists("/Library/Preferences/bad.plist"));

    writeFile("/Library/broken.plist", "<plist><dict>");
    EXPECT_FALSE(readPlistFile("/Library/broken.plist", &error));
    // The same error object held the failed write before, so this also shows that a new failure
    // replaces its contents.
    EXPECT_EQ(error.code, 3840);
}

TEST_F(PropertyListFileTest, FilesBeyondTheByteLimitOrNotRegularAreNotRead) {
    PlistLimits small;
    small.maxBytes = 1024;
    writeFile("/big.plist", xmlDocument("<string>" + std::string(4096, 'x') + "</string>"));
    // Readable under the default limits, so the refusal that follows comes from the smaller byte
    // limit and not from the contents.
    EXPECT_TRUE(readPlistFile("/big.plist"));
    EXPECT_FALSE(readPlistFile("/big.plist", nullptr, small));
    // A FIFO under the name would block a reader for ever.
    ASSERT_EQ(::mkfifo(host("/fifo.plist").c_str(), 0644), 0);
    Error error;
    EXPECT_FALSE(readPlistFile("/fifo.plist", &error));
    // A file of the wrong kind reports the same code as malformed contents, not an error number of
    // the system.
    EXPECT_EQ(error.code, 3840);
}

TEST_F(PropertyListFileTest, DictionaryContentsOfGivesTheRootDictionaryOrNothing) {
    writeFile("/Library/dict.plist",
              xmlDocument("<dict><key>b</key><true/><key>a</key><string>x</string></dict>"));
    writeFile("/Library/array.plist", xmlDocument("<array><string>a</string></array>"));
    writeFile("/Library/broken.plist", "<plist><dict>");

    PlistDict d = dictionaryContentsOf("/Library/dict.plist");
    EXPECT_EQ(d.keys(), (std::vector<std::string>{"b", "a"}));
    // A root of another type, broken contents, a missing file and an empty path all give an empty
    // dictionary. Without an error object a caller cannot tell them from a list that is really
    // empty.
    EXPECT_TRUE(dictionaryContentsOf("/Library/array.plist").empty());
    EXPECT_TRUE(dictionaryContentsOf("/Library/broken.plist").empty());
    EXPECT_TRUE(dictionaryContentsOf("/Library/missing.plist").empty());
    EXPECT_TRUE(dictionaryContentsOf("").empty());

    // With limits, a refusal says why; a missing file is no refusal.
    Error error;
    // Done before the broken file because both calls share one error object, and a code from an
    // earlier refusal could hide what this call does.
    EXPECT_TRUE(dictionaryContentsOf("/Library/missing.plist", PlistLimits{}, &error).empty());
    EXPECT_EQ(error.code, 0);
    EXPECT_TRUE(dictionaryContentsOf("/Library/broken.plist", PlistLimits{}, &error).empty());
    EXPECT_EQ(error.code, 3840);

    // A root of another type is still readable as a value.
    auto array = readPlistFile("/Library/array.plist");
    ASSERT_TRUE(array && array->isArray());
    EXPECT_EQ(*array->asArray(), (PlistArray{PlistValue("a")}));
}

}  // namespace
}  // namespace platform
