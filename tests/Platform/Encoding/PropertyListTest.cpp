/*
 * Checks the reading and writing of Apple property lists, XML and binary, from values in memory up
 * to files below a temporary root. Many tests build a PlistValue or spell out its bytes, pass it
 * through serializePlist and parsePlist, and compare what comes back; others feed damaged,
 * oversized or unstorable input and expect a refusal. Binary decoding is also compared with
 * libplist: expectSameAsLibrary turns the result of both decoders into text through outcome and
 * describe, and the texts must match. Those texts are stricter than comparing values with ==,
 * which ignores the order of dictionary keys. The file tests share a fixture that prepares the
 * preferences folder first.
 */
#include "Platform/Encoding/PropertyList.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include "Platform/Encoding/KeyedArchive.h"
#include "tests/support/AppBuilder.h"
#include "tests/support/RecentItemStores.h"
#include "tests/support/TempRoot.h"
#include "tests/support/BuildPaths.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// The body goes in as it stands, without escaping, so the caller supplies finished markup. That
// lets the tests pass malformed or deeply nested elements as easily as good ones.
std::string xmlDocument(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n" +
           body + "\n</plist>\n";
}

// Uses EXPECT because the ASSERT macros return without a value and so cannot stand in a function
// that returns one. After a failure the caller gets a null value and goes on, so callers check the
// type before they look inside.
PlistValue parseOrFail(const std::string& bytes) {
    Error error;
    auto v = parsePlist(bytes, &error);
    EXPECT_TRUE(v.has_value()) << error.localizedDescription;
    return v ? *v : PlistValue();
}

// Writes and reads back in one step. A failed write is recorded here and yields a null value,
// which then also fails the caller's comparison.
PlistValue roundTrip(const PlistValue& v, PlistFormat format) {
    auto bytes = serializePlist(v, format);
    EXPECT_TRUE(bytes.has_value());
    return bytes ? parseOrFail(*bytes) : PlistValue();
}

// Gathers the edge cases of each kind in one dictionary: both ends of the signed range, an
// unsigned value above it, empty containers, empty data and an empty key. The keys are not in
// alphabetical order, so a writer or reader that sorted them would be noticed.
PlistValue richValue() {
    PlistDict inner;
    inner.set("empty", PlistDict());
    inner.set("list", PlistArray{PlistValue("x"), PlistValue(PlistArray{}), PlistValue(1.5)});
    PlistDict d;
    // The literal is split before the "e" because a hex escape takes every hex digit that follows:
    // "\x9Fe" would be read as one oversized escape. The text mixes two-byte and four-byte UTF-8
    // with characters that XML must escape.
    d.set("zeta",
          "Gr\xC3\xBC\xC3\x9F"
          "e \xF0\x9F\x98\x80 <&> \"q\"");
    d.set("alpha", Int64(0));
    d.set("negative", Int64(-1));
    d.set("min", Int64(INT64_MIN));
    d.set("max", Int64(INT64_MAX));
    d.set("unsignedMax", std::uint64_t(UINT64_MAX));
    d.set("real", 0.1);
    // The smallest positive double. It comes back equal only if the XML form writes enough digits
    // and the reader does not round it to zero.
    d.set("tiny", 5e-324);
    d.set("yes", true);
    d.set("no", false);
    d.set("date", Date(1580702706));
    // Holds a zero byte and bytes above 0x7F, so the data cannot pass by being treated as text.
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
        // Dictionaries compare equal whatever their order, so the check above says nothing about
        // order and the key lists are compared on their own.
        EXPECT_EQ(back.asDict()->keys(), v.asDict()->keys());
        // UINT64_MAX has the same 64 bits as -1. The value must come back marked unsigned, while
        // the real -1 stays signed.
        EXPECT_TRUE(back["unsignedMax"]->isUnsignedInteger());
        EXPECT_EQ(*back["negative"]->asInteger(), -1);
    }
    // A UID survives the binary form, where keyed archives keep it.
    PlistValue uid = PlistArray{PlistUID{7}, PlistUID{300000}};
    // 7 fits in one byte while 300000 needs three, so identifiers of different widths are covered
    // in one list.
    EXPECT_EQ(roundTrip(uid, PlistFormat::Binary), uid);
}

TEST(PropertyListTest, DictionaryKeysKeepTheOrderOfTheFile) {
    std::string body = "<dict>";
    std::vector<std::string> keys;
    for (int i = 0; i < 40; ++i) {  // enough keys for libplist to index them by hash
        // 17 and 40 share no factor, so the 40 steps give each number from 0 to 39 once, in a
        // scrambled order: k0, k17, k34, k11 and so on. Sorted output or hash order would
        // therefore differ from the file's order.
        keys.push_back("k" + std::to_string((i * 17) % 40));
        body += "<key>" + keys.back() + "</key><integer>" + std::to_string(i) + "</integer>";
    }
    body += "</dict>";
    PlistValue v = parseOrFail(xmlDocument(body));
    ASSERT_TRUE(v.isDict());
    EXPECT_EQ(v.asDict()->keys(), keys);
    EXPECT_EQ(roundTrip(v, PlistFormat::Binary).asDict()->keys(), keys);
    // Step i = 1 wrote the key k17 with the value 1, so this shows that lookup by key still finds
    // the right value among the scrambled keys.
    EXPECT_EQ(*v["k17"]->asInteger(), 1);
}

TEST(PropertyListTest, DatesConvertBetweenTheListEpochAnd1970) {
    // The seconds count from 1970, while the binary form counts from 2001-01-01, which is
    // 978307200 on the 1970 scale. The first case is thus zero in the file, and 1580702706 becomes
    // 602395506.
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
        // Looks for the exact text in the written XML. Reading it back would not notice a writer
        // and a reader that were both wrong by the same amount.
        EXPECT_NE(xml->find(std::string("<date>") + text + "</date>"), std::string::npos) << *xml;
        EXPECT_EQ(roundTrip(Date(seconds), PlistFormat::Binary), PlistValue(Date(seconds)));
    }
    // The binary form keeps fractions exactly, also just before the list epoch.
    for (double s : {1580702706.25, 978307199.5, -0.125, 4102444800.75})
        EXPECT_EQ(roundTrip(Date(s), PlistFormat::Binary), PlistValue(Date(s))) << s;
}

TEST(PropertyListTest, LargeUnsignedAndNegativeIntegersAreToldApart) {
    // The first two numbers share one 64-bit pattern, and the last two are the ends of the signed
    // range. A reader that keeps only the bits, without the sign, would mix up the first pair.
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
    // A valid list to cut short below. The binary form ends in a 32-byte trailer, so dropping 10
    // bytes leaves the header intact but the trailer incomplete.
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
    // A fresh Error for each case keeps the domain and code of one refusal from satisfying the
    // checks of the next. XML and binary input must report the same domain and code.
    for (const auto& [what, bytes] : cases) {
        Error error;
        EXPECT_FALSE(parsePlist(bytes, &error).has_value()) << what;
        EXPECT_EQ(error.domain, "NSCocoaErrorDomain") << what;
        EXPECT_EQ(error.code, 3840) << what;
    }
}

// Writes all the openings, then all the closings, so the depth equals levels: 3 levels of array
// give three opening tags followed by three closing tags. The text is built in a loop, so 100000
// levels cost no stack here.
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
    // 150 items exceed the 100 values allowed by small, while the text stays far from any depth
    // limit.
    PlistArray hundred(150, PlistValue(Int64(1)));
    // One string of 2000 characters fits within 4096 bytes, but three make 6000. The binary case
    // therefore passes only if repeated references are counted each time they are used, not once
    // per stored object.
    PlistArray bigStrings(3, PlistValue(std::string(2000, 'x')));
    struct Case {
        const char* what;
        std::string bytes;
        PlistLimits limits;
    };
    // Empty braces as the last member mean the default limits, so the two deepest inputs must be
    // refused even when the caller sets no limits.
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
        // The measuring step must refuse by itself and give a reason; parsePlist must then refuse
        // the same bytes, also when it has no Error to fill.
        EXPECT_FALSE(checkPlistShape(c.bytes, c.limits, &why)) << c.what;
        EXPECT_FALSE(why.empty()) << c.what;
        EXPECT_FALSE(parsePlist(c.bytes, nullptr, c.limits)) << c.what;
    }
    // Within the limits the same shapes parse, a wide array included.
    EXPECT_TRUE(parsePlist(nested("<array>", "</array>", 6), nullptr, small));
    // 20000 items lie side by side at depth one, which shows that the default depth limit does not
    // also restrict width.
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
    EXPECT_GT(bomb.size(), 15000u);
    EXPECT_LT(bomb.size(), 17000u);
    // Only the shape is measured under the general limits. Parsing the list here would succeed and
    // build the millions of values.
    EXPECT_TRUE(checkPlistShape(bomb, PlistLimits{}));
    Error error;
    EXPECT_FALSE(parsePlist(bomb, &error, PlistLimits::outsideList()));
    // The reason is checked too, because a refusal for size or damage would also make the call
    // above fail without proving that the values were counted.
    EXPECT_NE(error.localizedDescription.find("too many values"), std::string::npos)
        << error.localizedDescription;

    // One string of 1048586 bytes, just over 1 MiB. The list holds hardly any values, so only the
    // limit on bytes can refuse it.
    PlistArray large(1, PlistValue(std::string((1 << 20) + 10, 'x')));
    EXPECT_FALSE(parsePlist(*serializePlist(PlistValue(large), PlistFormat::Binary), nullptr,
                            PlistLimits::outsideList()));
    // 3000 keys with 3000 values, the counterpart that must still be accepted, so that the tight
    // limits cannot be lowered too far unnoticed.
    PlistDict real;
    for (int i = 0; i < 3000; ++i) real.set("key" + std::to_string(i), "value");
    EXPECT_TRUE(parsePlist(*serializePlist(PlistValue(real), PlistFormat::Binary), nullptr,
                           PlistLimits::outsideList()));
}

TEST(PropertyListTest, ValuesThatCannotBeStoredAreRefusedNotTruncated) {
    // Strings that hold a NUL are built with an explicit length, since a plain literal would end
    // at the NUL and the case would test an ordinary "a" or "k". The byte 0xFF never occurs in
    // valid UTF-8.
    const std::pair<const char*, PlistValue> cases[] = {
        {"null", PlistValue()},
        {"null inside an array", PlistArray{PlistValue(1), PlistValue()}},
        {"NUL in a text", std::string("a\0b", 3)},
        {"ill-formed text", std::string("a\xFF")},
        {"NUL in a key",
         [] {
             PlistDict d;
             d.set(std::string("k\0x", 3), 1);
             return PlistValue(d);
         }()},
        {"date that is not finite", Date(NAN)},
    };
    // Each value is tried in both formats, so neither writer may accept what the other refuses,
    // and each refusal must carry a message.
    for (const auto& [what, value] : cases) {
        for (auto format : {PlistFormat::XML, PlistFormat::Binary}) {
            Error error;
            EXPECT_FALSE(serializePlist(value, format, &error).has_value()) << what;
            EXPECT_FALSE(error.localizedDescription.empty()) << what;
        }
    }
}

// Setting an existing key changes its value but not its position, so b stays first after the third
// call. Erase reports whether the key was there, which is why the second erase of the same key
// returns false.
TEST(PropertyListTest, DictionaryReplacesInPlaceAndComparesWithoutOrder) {
    PlistDict d;
    d.set("b", 1);
    d.set("a", 2);
    d.set("b", "three");
    EXPECT_EQ(d.keys(), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(*d.find("b")->asString(), "three");
    PlistDict other;
    other.set("a", 2);
    other.set("b", "three");
    EXPECT_EQ(d, other);
    EXPECT_TRUE(d.erase("a"));
    EXPECT_FALSE(d.erase("a"));
    EXPECT_FALSE(d == other);
    // Indexing a value that is not a dictionary gives a null pointer, so lookups can be tested
    // without asking for the type first.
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
    // Taken before the erasures, so the checks at the end show whether the copy has an index of
    // its own or still depends on the one in d.
    PlistDict copy = d;
    // Removing the first key shifts all later positions by one, so an index that stores positions
    // goes stale unless it is updated. After the loop only k991 to k999 remain, and k999 has moved
    // from position 999 to 8.
    EXPECT_TRUE(d.erase("k0"));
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

// Every type and bit of a value, keys in order: equal texts are equal values, NaN included.
void describe(const PlistValue& v, std::string& out) {
    // Copies the bits instead of printing the number, so 0.0 and -0.0 differ and each NaN pattern
    // keeps its own text.
    auto bits = [](double d) {
        std::uint64_t b;
        std::memcpy(&b, &d, sizeof b);
        return std::to_string(b);
    };
    auto text = [&out](const std::string& t) {
        out += '"';
        // The byte is read as unsigned, since a negative char would be widened and print as more
        // than two hex digits. Backslashes are escaped as well, so a literal "\x41" in the input
        // cannot look like an escape written here.
        for (unsigned char c : t) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += c >= 0x20 && c < 0x7F && c != '\\' ? std::string(1, char(c)) : hex;
        }
        out += '"';
    };
    // Each accessor gives null unless the value is of its type, so the first match decides and a
    // null value falls through to the end. The type words keep equal numbers apart: int 5 and a
    // real 5 give different texts.
    if (const bool* b = v.asBool()) {
        out += *b ? "true" : "false";
    } else if (const Int64* i = v.asInteger()) {
        out += "int " + std::to_string(*i);
    } else if (const std::uint64_t* u = v.asUnsignedInteger()) {
        out += "uint " + std::to_string(*u);
    } else if (const double* d = v.asReal()) {
        out += "real " + bits(*d);
    } else if (const std::string* t = v.asString()) {
        text(*t);
    } else if (const Date* date = v.asDate()) {
        out += "date " + bits(date->timeIntervalSince1970());
    } else if (const PlistData* data = v.asData()) {
        // Data is printed like a string, and the suffix tells the two apart: the bytes of "ab"
        // give "ab" for a string and "ab" as data for data.
        text(std::string(data->bytes.begin(), data->bytes.end()));
        out += " as data";
    } else if (const PlistUID* uid = v.asUID()) {
        out += "uid " + std::to_string(uid->value);
    } else if (const PlistArray* a = v.asArray()) {
        out += '[';
        for (const auto& item : *a) {
            describe(item, out);
            out += ',';
        }
        out += ']';
    } else if (const PlistDict* dict = v.asDict()) {
        out += '{';
        // Entries are printed in stored order, so two dictionaries that are equal under == but
        // ordered differently give different texts.
        for (const auto& [key, item] : *dict) {
            text(key);
            out += ':';
            describe(item, out);
            out += ',';
        }
        out += '}';
    } else {
        out += "null";
    }
}

// The value or the refusal, as text.
std::string outcome(const std::optional<PlistValue>& v, const Error& error) {
    std::string out;
    if (v)
        describe(*v, out);
    else
        out = "refused: " + error.localizedDescription;
    return out;
}

// Decoded in-house and through libplist: the same value or the same refusal.
std::string expectSameAsLibrary(const std::string& what, const std::string& bytes,
                                const PlistLimits& limits = {}) {
    // Each decoder fills its own Error. The message is part of the compared text, so the two must
    // agree on why a list is refused, not only that it is.
    Error ours, theirs;
    const std::string decoded = outcome(parsePlist(bytes, &ours, limits), ours);
    EXPECT_EQ(decoded, outcome(detail::parsePlistThroughLibrary(bytes, &theirs, limits), theirs))
        << what;
    return decoded;
}

// Appends the lowest size bytes of v, highest first. For v = 300 and size 2 the shifts are 8 and
// 0, which give 0x01 and 0x2C. Higher bits are dropped, so the caller must choose a size that
// fits.
void putBE(std::string& out, std::uint64_t v, int size) {
    for (int shift = 8 * (size - 1); shift >= 0; shift -= 8) out.push_back(char(v >> shift));
}

// A binary list of the objects, the first the root; references inside them are written by the
// caller in refSize bytes.
std::string binaryList(const std::vector<std::string>& objects, int refSize = 1,
                       int offsetSize = 1) {
    std::string out = "bplist00";
    std::vector<std::uint64_t> offsets;
    // The offset is noted before the object is appended, so it marks the object's first byte. With
    // the objects "\xA1\x01" and "\x09" the offsets are 8 and 10, and the table starts at 11.
    for (const auto& object : objects) offsets.push_back(out.size()), out += object;
    const std::uint64_t table = out.size();
    for (auto offset : offsets) putBE(out, offset, offsetSize);
    // The trailer always takes 32 bytes: six zeros, the two widths, then the object count, the
    // root's index and the table's position in 8 bytes each. The offset width comes before the
    // reference width, the reverse of the parameter order.
    out += std::string(6, '\0');
    out.push_back(char(offsetSize));
    out.push_back(char(refSize));
    putBE(out, objects.size(), 8);
    putBE(out, 0, 8);
    putBE(out, table, 8);
    return out;
}

std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    // The content is pulled through the stream's buffer, so in keeps the state it had after
    // opening. The check therefore catches a missing file, while an empty file still passes.
    EXPECT_TRUE(in) << path;
    return bytes.str();
}

// The binary lists the suites use, and the sample bundle's lists compiled as a build does.
TEST(PropertyListTest, BinaryListsOfTheSuitesDecodeAsLibplistReadsThem) {
    std::vector<std::pair<std::string, std::string>> lists;
    for (const char* name : {"Info.plist", "Resources/Feature.plist"}) {
        const std::string path =
            (testsupport::sourceDir() + "/Host/SampleBundle/Klarevo.app/Contents/") + name;
        auto value = parsePlist(fileBytes(path));
        ASSERT_TRUE(value) << path;
        // The bundle's list is parsed and written again as binary, so the comparison below works
        // on the binary form whatever form the source file has.
        lists.emplace_back(name, *serializePlist(*value, PlistFormat::Binary));
    }
    lists.emplace_back("every kind", *serializePlist(richValue(), PlistFormat::Binary));
    lists.emplace_back(
        "keyed archive",
        *archivedDataWithRootObject(testsupport::sharedFileList(
            {{"a.pdf", testsupport::bookmarkTo("/Users/alice/a.pdf"), "A"}, {"", {}, {}}})));
    PlistDict top;
    top.set("CFBundleIdentifier", "com.example.bomb");
    // Kept out of lists because the loop below uses the default limits, under which this small
    // file would be expanded in full by both decoders.
    const std::string bomb = testsupport::sharedReferencePlist(top);
    auto binary = serializePlist(richValue(), PlistFormat::Binary);
    lists.emplace_back("garbage", "bplist00garbage");
    lists.emplace_back("short", "bplist00\xff\xff");
    lists.emplace_back("truncated", binary->substr(0, binary->size() - 10));
    for (const auto& [what, bytes] : lists) {
        // rfind with position 0 looks only at the start of the string, so this is a test for the
        // prefix.
        ASSERT_EQ(bytes.rfind("bplist00", 0), 0u) << what;
        const std::string decoded = expectSameAsLibrary(what, bytes);
        // Two decoders that refuse everything would also agree, so the expected outcome is checked
        // as well. A new damaged list must be named in this condition.
        EXPECT_EQ(decoded.rfind("refused", 0) == 0,
                  what == "garbage" || what == "short" || what == "truncated")
            << what << ": " << decoded;
    }
    EXPECT_NE(expectSameAsLibrary("bomb", bomb, PlistLimits::outsideList()).find("too many"),
              std::string::npos);
}

// Odd lists, each as libplist reads it (or refuses it), one object per string.
TEST(PropertyListTest, OddBinaryListsDecodeAsLibplistReadsThem) {
    PlistLimits noNul;
    noNul.textsMayHoldNul = false;
    // readable states whether a value is expected at all. Agreement between the decoders is
    // checked separately, so a case fails if both change in the same way.
    struct Case {
        const char* what;
        std::string bytes;
        bool readable;
        PlistLimits limits = {};
    };
    // The root is string 0, so reference 1 means the second string: "\xA1\x01" is an array whose
    // only item is the string after it. These lists use references and offsets of one byte, so
    // they must stay short.
    auto list = [](std::vector<std::string> objects) { return binaryList(objects); };
    using S = std::string;
    // Bytes that contain zeros are wrapped in S with a length, because a plain literal would stop
    // at the first zero. Some texts are joined from pieces so that a letter such as "a" is not
    // swallowed by the hex escape before it. Dictionaries give all key references first, then all
    // value references.
    const Case cases[] = {
        {"null", list({S("\x00", 1)}), false},
        {"null in an array", list({"\xA1\x01", S("\x00", 1)}), false},
        {"fill in an array", list({"\xA1\x01", "\x0F"}), false},
        {"booleans", list({"\xA2\x01\x02", "\x08", "\x09"}), true},
        {"integers of 1, 2, 4 and 8 bytes",
         list({"\xA4\x01\x02\x03\x04", "\x10\xFF", "\x11\xFF\xFE", "\x12\xFF\xFF\xFF\xFF",
               "\x13\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF"}),
         true},
        {"8 bytes above INT64_MAX", list({"\x13\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFE"}), true},
        {"16 bytes, small", list({S("\x14", 1) + S(15, '\0') + "\x05"}), true},
        {"16 bytes, high half set", list({S("\x14") + S(8, '\x7F') + S(7, '\0') + "\x09"}), true},
        {"16 bytes above INT64_MAX", list({S("\x14", 1) + S(8, '\0') + S(8, '\xFF')}), true},
        {"reals of 4 and 8 bytes",
         list({"\xA5\x01\x02\x03\x04\x05", S("\x22\x3F\xC0\x00\x00", 5),
               S("\x22\x7F\xA0\x00\x01", 5) /* signalling NaN */, S("\x22\x80\x00\x00\x00", 5),
               S("\x23\x7F\xF0\x00\x00\x00\x00\x00\x00", 9),
               S("\x23\xFF\xF8\x00\x00\x00\x00\x00\x01", 9)}),
         true},
        {"dates",
         list({"\xA2\x01\x02", S("\x33\xC1\x00\x00\x00\x00\x00\x00\x00", 9),
               S("\x33\x7F\xF8\x00\x00\x00\x00\x00\x00", 9)}),
         true},
        {"data", list({"\xA2\x01\x02", "\x40", S("\x43\x00\xFF\x00", 4)}), true},
        {"ASCII texts", list({"\xA3\x01\x02\x03", "\x50", "\x53" + S("a\0b", 3), "\x52\xC3\xFF"}),
         true},
        {"ASCII text of a long count", list({"\x5F\x10\x10" + S(16, 'x')}), true},
        {"UTF-16 texts",
         list({"\xA2\x01\x02", S("\x63\x00\x41\x00\xE9\x20\xAC", 7),
               S("\x63\xD8\x3D\xDE\x00\xFF\xFF", 7)}),
         true},
        {"UTF-16 holding a NUL", list({S("\x63\x00\x61\x00\x00\x00\x62", 7)}), true},
        {"UTF-16 holding a NUL, refused", list({S("\x63\x00\x61\x00\x00\x00\x62", 7)}), false,
         noNul},
        {"ASCII holding a NUL, refused", list({"\x53" + S("a\0b", 3)}), false, noNul},
        {"empty UTF-16", list({"\x60"}), false},
        {"unpaired surrogates",
         list({"\xA5\x01\x02\x03\x04\x05", S("\x62\x00\x61\xD8\x00", 5),
               S("\x62\xDC\x00\x00\x62", 5), S("\x63\xD8\x00\xD8\x01\xDC\x02", 7),
               S("\x63\xD8\x3D\x00\x63\xDE\x00", 7), S("\x62\xDB\xFF\xDF\xFF", 5)}),
         true},
        {"UIDs",
         list({"\xA4\x01\x02\x03\x04", "\x80\x07", "\x83\xFF\xFF\xFF\xFF",
               S("\x84\x00\x00\x00\x00\x07", 6), S("\x8F") + S(8, '\x01') + S(7, '\0') + "\x02"}),
         true},
        {"UID above 32 bits", list({S("\x84\x01\x00\x00\x00\x00", 6)}), false},
        {"text marker 0x7", list({"\x71x"}), false},
        {"ordered set", list({"\xB1\x01", "\x09"}), false},
        {"set", list({"\xC2\x01\x01", "\x09"}), true},
        {"array of a long count", list({"\xAF\x10\x0F" + S(15, '\x01'), "\x10\x01"}), true},
        {"shared objects", list({"\xA3\x01\x01\x02", "\xD1\x03\x02", "\x51x", "\x55shared"}), true},
        {"key given twice",
         list({"\xD3\x01\x02\x01\x03\x04\x05", "\x51k", "\x51j", "\x10\x01", "\x10\x02",
               "\x10\x03"}),
         true},
        {"keys of every text",
         list({"\xD3\x01\x02\x03\x04\x04\x04", "\x50", S("\x53k\0x", 4),
               S("\x62\x00\xE9\xD8\x00", 5), "\x09"}),
         true},
        {"empty UTF-16 key", list({"\xD1\x01\x02", "\x60", "\x09"}), false},
        {"0x7 key", list({"\xD1\x01\x02", "\x71k", "\x09"}), false},
        {"nested", list({"\xA1\x01", "\xD1\x02\x03", "\x51k", "\xA2\x04\x02", "\xA0"}), true},
        {"refusal deep inside",
         list({"\xA1\x01", "\xD1\x02\x03", "\x51k", "\xA2\x04\x05", "\xA0", S("\x00", 1)}), false},
        {"references and offsets of 3 bytes",
         binaryList({S("\xA2\x00\x00\x01\x00\x00\x02", 7), "\x51x", "\x09"}, 3, 3), true},
    };
    for (const auto& c : cases) {
        const std::string decoded = expectSameAsLibrary(c.what, c.bytes, c.limits);
        EXPECT_EQ(decoded.rfind("refused", 0) != 0, c.readable) << c.what << ": " << decoded;
    }
    // libplist stops on an assertion for a UTF-16 key that holds a NUL; it ends at the NUL, as
    // an ASCII key does.
    auto keyWithNul =
        parsePlist(list({"\xD1\x01\x02", S("\x63\x00\x6B\x00\x00\x00\x78", 7), "\x09"}));
    ASSERT_TRUE(keyWithNul && keyWithNul->asDict());
    // The text holds k, a NUL and x; the key must end at the NUL, so what follows it is dropped.
    EXPECT_EQ(keyWithNul->asDict()->keys(), std::vector<std::string>{"k"});
}

// Random trees of every type, written by libplist's binary writer, read back equal.
TEST(PropertyListTest, GeneratedValuesRoundTripThroughTheBinaryDecoder) {
    // The fixed seed repeats the same numbers on each run, so a failure can be reproduced from the
    // index in its message.
    std::mt19937_64 random(20261216);
    // Gives 0 to n - 1; n must not be zero, as it is the divisor.
    auto below = [&](std::uint64_t n) { return random() % n; };
    auto text = [&] {
        // Each start and span form one band of code points: 0x20 to 0x7E, 0xA0 to 0x79F, 0x800 to
        // 0xD7FF, 0xE000 to 0xFFFF and 0x10000 to 0x10FFFF. The gap from 0xD800 to 0xDFFF leaves
        // out surrogates, which have no valid UTF-8 form, and no band holds NUL, which the writer
        // refuses.
        static const std::uint32_t starts[] = {0x20, 0xA0, 0x800, 0xE000, 0x10000};
        static const std::uint32_t spans[] = {0x5F, 0x700, 0xD000, 0x2000, 0x100000};
        std::string s;
        for (auto n = below(12); n > 0; --n) {
            // Two draws in three stay in the ASCII band and the third picks among all five, so
            // both pure ASCII texts and mixed ones turn up among the short strings.
            const auto band = below(random() % 3 == 0 ? 5 : 1);
            const std::uint32_t c = starts[band] + std::uint32_t(below(spans[band]));
            if (c < 0x80) {
                s += char(c);
            } else if (c < 0x800) {
                s += char(0xC0 | (c >> 6)), s += char(0x80 | (c & 0x3F));
            } else if (c < 0x10000) {
                // Three-byte UTF-8: U+20AC gives 0xE2, 0x82 and 0xAC, four bits in the first byte
                // and six in each of the others.
                s += char(0xE0 | (c >> 12)), s += char(0x80 | ((c >> 6) & 0x3F));
                s += char(0x80 | (c & 0x3F));
            } else {
                s += char(0xF0 | (c >> 18)), s += char(0x80 | ((c >> 12) & 0x3F));
                s += char(0x80 | ((c >> 6) & 0x3F)), s += char(0x80 | (c & 0x3F));
            }
        }
        return s;
    };
    auto real = [&] {
        std::uint64_t bits = random();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        const double specials[] = {0.0, -0.0, 1.5, INFINITY, -INFINITY, 5e-324, d};
        const double r = specials[below(7)];
        // A random bit pattern can be a NaN; 0.25 takes its place, so the generated trees hold
        // none.
        return std::isnan(r) ? 0.25 : r;
    };
    // A std::function with its type written out, because the lambda calls itself and an auto
    // variable cannot be used in its own initializer.
    std::function<PlistValue(int)> tree = [&](int depth) -> PlistValue {
        // Below depth 3 only the ten simple kinds can be drawn, which ends the recursion:
        // containers occur at depths 0 to 3 and whatever lies at depth 4 is a leaf.
        switch (below(depth > 3 ? 10 : 12)) {
            case 0:
                return PlistValue(random() % 2 == 0);
            case 1:
                // The random shift spreads the magnitudes, so integers of few and of many bytes
                // are written. Without it nearly all of them would need the full 8 bytes.
                return PlistValue(Int64(random() >> below(64)));
            case 2:
                // The complement turns a small number into a small negative one: 5 becomes -6.
                return PlistValue(static_cast<Int64>(~(random() >> below(64))));
            case 3:
                // Setting the top bit puts the value above INT64_MAX, where it stays unsigned; a
                // smaller one would become an ordinary integer.
                return PlistValue(std::uint64_t(random() | (std::uint64_t(1) << 63)));
            case 4:
                return PlistValue(real());
            case 5:
                return PlistValue(text());
            case 6:
                // Up to ten thousand million seconds either side of 1970, plus a fraction in steps
                // of 1/1024. A double holds such sums exactly, so moving between the two epochs
                // loses nothing.
                return PlistValue(Date(double(Int64(random() % 20000000000) - 10000000000) +
                                       double(below(1024)) / 1024));
            case 7: {
                PlistData data;
                for (auto n = below(20); n > 0; --n) data.bytes.push_back(std::uint8_t(random()));
                return PlistValue(std::move(data));
            }
            case 8:
                // Identifiers stop at UINT32_MAX, since larger ones are refused when read.
                return PlistValue(PlistUID{random() % (std::uint64_t(UINT32_MAX) + 1)});
            case 9:
                return PlistValue(text());
            case 10: {
                PlistArray array;
                for (auto n = below(6); n > 0; --n) array.push_back(tree(depth + 1));
                return PlistValue(std::move(array));
            }
            default: {
                PlistDict dict;
                // Equal keys replace each other, so the dictionary can end up with fewer entries
                // than were drawn.
                for (auto n = below(6); n > 0; --n) dict.set(text(), tree(depth + 1));
                return PlistValue(std::move(dict));
            }
        }
    };
    for (int i = 0; i < 300; ++i) {
        // An even step may yield a single leaf as the root; the odd steps always give an array
        // with two trees. Those start at depth 2, which leaves them two levels of containers.
        PlistValue value = i % 2 == 0 ? tree(0) : PlistValue(PlistArray{tree(2), tree(2)});
        auto bytes = serializePlist(value, PlistFormat::Binary);
        ASSERT_TRUE(bytes);
        std::string expected;
        describe(value, expected);
        // Ties three results together: the in-house decoder, libplist and the value before it was
        // written, including key order and the exact bits of reals.
        ASSERT_EQ(expectSameAsLibrary("generated", *bytes), expected) << i;
    }
}

class PropertyListFileTest : public testsupport::TempRootTest {
  protected:
    void SetUp() override {
        // The base class is set up first, because the folder is made with its helpers.
        TempRootTest::SetUp();
        mkdir("/Library/Preferences");
    }
};

TEST_F(PropertyListFileTest, WritesThroughTheRootAtomicallyAndReadsBack) {
    const std::string path = "/Library/Preferences/com.example.test.plist";
    // Both rounds use the same path, so the second one replaces an existing XML file with a binary
    // one.
    for (auto format : {PlistFormat::XML, PlistFormat::Binary}) {
        Error error;
        ASSERT_TRUE(writePlistFile(path, richValue(), format, &error))
            << error.localizedDescription;
        EXPECT_EQ(read(path).rfind(format == PlistFormat::XML ? "<?xml" : "bplist00", 0), 0u);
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
    // The mask removes the file type bits and keeps the permissions. 0644 is the mode a new file
    // gets when the caller gives none.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(PropertyListFileTest, ReplacingAFileKeepsItsModeAndANewFileTakesTheGivenMode) {
    // The old content is not a property list, so replacing a file must not depend on being able to
    // read it. Mode 0640 differs from the default, so a replacement that fell back to 0644 would
    // be noticed.
    writeFile("/Library/Preferences/kept.plist", "old");
    ::chmod(host("/Library/Preferences/kept.plist").c_str(), 0640);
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

    EXPECT_FALSE(
        writePlistFile("/No/Such/Folder/x.plist", PlistValue(1), PlistFormat::XML, &error));
    // Writing does not create missing parent folders, not even the first of them.
    EXPECT_FALSE(exists("/No"));

    // A null value cannot be serialized, so the write must fail without creating an empty or
    // partial file.
    EXPECT_FALSE(writePlistFile("/Library/Preferences/bad.plist", PlistValue()));
    EXPECT_FALSE(exists("/Library/Preferences/bad.plist"));

    writeFile("/Library/broken.plist", "<plist><dict>");
    EXPECT_FALSE(readPlistFile("/Library/broken.plist", &error));
    EXPECT_EQ(error.code, 3840);
}

TEST_F(PropertyListFileTest, FilesBeyondTheByteLimitOrNotRegularAreNotRead) {
    PlistLimits small;
    small.maxBytes = 1024;
    writeFile("/big.plist", xmlDocument("<string>" + std::string(4096, 'x') + "</string>"));
    // The same file is read under the default limits first, which shows that the refusal in the
    // next step comes from the byte limit alone.
    EXPECT_TRUE(readPlistFile("/big.plist"));
    EXPECT_FALSE(readPlistFile("/big.plist", nullptr, small));
    // A FIFO under the name would block a reader for ever.
    ASSERT_EQ(::mkfifo(host("/fifo.plist").c_str(), 0644), 0);
    Error error;
    EXPECT_FALSE(readPlistFile("/fifo.plist", &error));
    // The refusal carries the code used for unreadable content, not that of a failed system call
    // as for a missing file.
    EXPECT_EQ(error.code, 3840);
}

TEST_F(PropertyListFileTest, DictionaryContentsOfGivesTheRootDictionaryOrNothing) {
    writeFile("/Library/dict.plist",
              xmlDocument("<dict><key>b</key><true/><key>a</key><string>x</string></dict>"));
    writeFile("/Library/array.plist", xmlDocument("<array><string>a</string></array>"));
    writeFile("/Library/broken.plist", "<plist><dict>");

    PlistDict d = dictionaryContentsOf("/Library/dict.plist");
    EXPECT_EQ(d.keys(), (std::vector<std::string>{"b", "a"}));
    // An array root, broken content, a missing file and an empty path all give the same empty
    // dictionary, so a caller who must tell them apart needs the Error or readPlistFile.
    EXPECT_TRUE(dictionaryContentsOf("/Library/array.plist").empty());
    EXPECT_TRUE(dictionaryContentsOf("/Library/broken.plist").empty());
    EXPECT_TRUE(dictionaryContentsOf("/Library/missing.plist").empty());
    EXPECT_TRUE(dictionaryContentsOf("").empty());

    // With limits, a refusal says why; a missing file is no refusal.
    Error error;
    // The missing file comes first while the Error is still fresh. After the broken file the code
    // would already be 3840, and a check for 0 would prove nothing.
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
