/*
 * Compares the binary property lists of serializePlist byte for byte with those libplist writes
 * for the same value. libplistTree turns a value into libplist nodes, libplistBytes writes them
 * out, and expectBytesOfLibplist sets the result against the serializer's; hand-picked edge cases
 * and 300 generated values go down this path. Two further tests leave the tree out: one compares
 * refusals with those of the XML format, the other parses a large reply back. Node owns a tree
 * through its root, so a child is released into its parent and never freed separately.
 */
#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "Platform/Encoding/PropertyList.h"

namespace platform {
namespace {

// The bytes binary lists were written with before: libplist's writer over the node tree the
// conversion built. Dates and unsigned integers above INT64_MAX enter the tree through a
// one-object binary list, as libplist's calls cannot make them.
struct PlistFree {
    void operator()(plist_t p) const { plist_free(p); }
};
using Node = std::unique_ptr<void, PlistFree>;

// Lays out a whole list by hand and lets libplist parse it: 8 bytes of header, the marker, the
// payload, a one-byte offset table and a 32-byte trailer. A date has 8 payload bytes, so its table
// lies at 17 and the list is 50 bytes long; a 16-byte integer puts the table at 25. Both offsets
// fit the single byte the trailer gives them.
Node nodeFromObject(std::uint8_t marker, std::uint64_t high, std::uint64_t low, int bytes) {
    std::string b = "bplist00";
    b.push_back(static_cast<char>(marker));
    // Writes the payload with the highest byte first, as the format requires. With 16 bytes, k
    // runs from 15 to 0: `high` supplies the first eight and `low` the rest. With 8 bytes `high`
    // is not used.
    for (int k = bytes; k-- > 0;)
        b.push_back(static_cast<char>((k >= 8 ? high : low) >> (8 * (k % 8))));
    const std::size_t table = b.size();
    // The only table entry: object 0 starts at offset 8, right behind the header.
    b.push_back(8);
    std::string trailer(32, '\0');
    // Bytes 6 and 7 give the width of an offset and of a reference, and byte 15 is the low end of
    // the big-endian object count. The root index stays 0, and byte 31 is the low end of the
    // table's offset.
    trailer[6] = trailer[7] = trailer[15] = 1;
    trailer[31] = static_cast<char>(table);
    b += trailer;
    plist_t node = nullptr;
    plist_from_bin(b.data(), static_cast<uint32_t>(b.size()), &node);
    return Node(node);
}

Node libplistTree(const PlistValue& value) {
    struct Visitor {
        Node operator()(std::monostate) const { return nullptr; }
        Node operator()(bool b) const { return Node(plist_new_bool(b)); }
        // A negative value keeps its bit pattern, so -1 goes in as 0xFFFFFFFFFFFFFFFF.
        Node operator()(Int64 v) const { return Node(plist_new_uint(static_cast<uint64_t>(v))); }
        // Marker 0x14 announces a 16-byte integer. With the upper half zero, 2^63 stays a positive
        // number; in eight bytes it would have the same bits as INT64_MIN.
        Node operator()(std::uint64_t v) const { return nodeFromObject(0x14, 0, v, 16); }
        Node operator()(double d) const { return Node(plist_new_real(d)); }
        // c_str() ends at the first NUL, so values given to this function must hold none. The
        // refusal test, which has such texts, does not build a tree here.
        Node operator()(const std::string& s) const { return Node(plist_new_string(s.c_str())); }
        Node operator()(const Date& d) const {
            // The format counts dates in seconds from the start of 2001, so Date(978307200) is
            // stored as 0.0 and Date(0) as a negative number.
            double since2001 = d.timeIntervalSince1970() - 978307200.0;
            std::uint64_t bits;
            std::memcpy(&bits, &since2001, sizeof bits);
            return nodeFromObject(0x33, 0, bits, 8);
        }
        Node operator()(const PlistData& data) const {
            return Node(plist_new_data(reinterpret_cast<const char*>(data.bytes.data()),
                                       data.bytes.size()));
        }
        Node operator()(const PlistUID& uid) const { return Node(plist_new_uid(uid.value)); }
        Node operator()(const PlistArray& array) const {
            Node n(plist_new_array());
            // release() hands the child to the array. Were it still held by its own Node, it would
            // be freed there and again with the tree.
            for (auto& item : array) plist_array_append_item(n.get(), libplistTree(item).release());
            return n;
        }
        Node operator()(const PlistDict& dict) const {
            Node n(plist_new_dict());
            for (auto& [key, item] : dict)
                plist_dict_set_item(n.get(), key.c_str(), libplistTree(item).release());
            return n;
        }
    };
    return std::visit(Visitor{}, value.storage());
}

std::string libplistBytes(plist_t tree) {
    char* out = nullptr;
    uint32_t length = 0;
    plist_to_bin(tree, &out, &length);
    std::string bytes(out, length);
    plist_to_bin_free(out);
    return bytes;
}

// Reads the object count from bytes 8 to 15 of the trailer, highest byte first. The argument must
// be a complete list, since the start is counted back from its end. The cast to unsigned char
// keeps a byte above 0x7F from being sign-extended over the digits already read.
std::uint64_t objectCount(const std::string& bytes) {
    std::uint64_t n = 0;
    for (std::size_t k = bytes.size() - 24; k < bytes.size() - 16; ++k)
        n = n << 8 | static_cast<unsigned char>(bytes[k]);
    return n;
}

// libplist finds equal data through a table keyed by the node's address, so two equal data
// objects become one only when their addresses meet in it. Nodes at other addresses give the
// bytes it writes without that chance; a sharing it does by value stays in every tree.
void expectBytesOfLibplist(const PlistValue& value, const std::string& what) {
    Error error;
    const auto ours = serializePlist(value, PlistFormat::Binary, &error);
    ASSERT_TRUE(ours) << what << ": " << error.localizedDescription;
    // Earlier trees stay alive during the retries, so that the nodes of a new one cannot land on
    // the addresses just used.
    std::vector<Node> trees;
    std::string theirs;
    // Another tree is tried only while libplist wrote fewer objects than we did, which is what a
    // chance sharing looks like. With an equal or higher count the difference is real and the loop
    // ends at once; it also ends after five trees.
    do {
        trees.push_back(libplistTree(value));
        theirs = libplistBytes(trees.back().get());
    } while (theirs != *ours && objectCount(theirs) < objectCount(*ours) && trees.size() < 5);
    EXPECT_EQ(theirs.size(), ours->size()) << what;
    if (theirs != *ours) {
        // Only the first differing offset is reported, as some of these lists run to many
        // megabytes. When one list is the beginning of the other, that offset is the length of the
        // shorter.
        std::size_t at = 0;
        while (at < theirs.size() && at < ours->size() && theirs[at] == (*ours)[at]) ++at;
        ADD_FAILURE() << what << ": bytes differ from offset " << at;
    }
}

PlistArray repeated(const PlistValue& v, int n) {
    // Round brackets choose the constructor taking a count and a value; braces could make a list
    // of two elements instead.
    return PlistArray(static_cast<std::size_t>(n), v);
}

PlistArray integers(Int64 first, std::size_t n) {
    PlistArray a;
    for (std::size_t i = 0; i < n; ++i) a.push_back(first + static_cast<Int64>(i));
    return a;
}

PlistDict keyed(std::size_t n, const PlistValue& v) {
    PlistDict d;
    for (std::size_t i = 0; i < n; ++i) d.set("k" + std::to_string(i), v);
    return d;
}

// The contents depend on the length alone, so two calls with the same n give equal data. Values
// wrap at 256: byte 37 is 259, stored as 3.
PlistData bytesOf(std::size_t n) {
    PlistData d;
    for (std::size_t i = 0; i < n; ++i) d.bytes.push_back(static_cast<std::uint8_t>(i * 7));
    return d;
}

PlistDict deleteReply(std::size_t n) {
    PlistDict reply;
    for (std::size_t i = 0; i < n; ++i) {
        PlistDict status;
        status.set("DeleteStatus", 1);
        reply.set("/Users/alice/gone/" + std::to_string(i), std::move(status));
    }
    return reply;
}

TEST(BinaryPropertyListWriterTest, WritesTheBytesLibplistWrote) {
    const std::string e = "\xC3\xA9", smile = "\xF0\x9F\x98\x80";
    // Fifteen two-byte characters make 30 bytes of UTF-8 but 15 UTF-16 units. Non-ASCII text is
    // counted in units, and 15 is the first count that no longer fits in the marker byte.
    std::string fifteenNonAscii;
    for (int i = 0; i < 15; ++i) fifteenNonAscii += e;
    PlistDict keyAsValue;
    keyAsValue.set("same", "same");
    keyAsValue.set("other", "same");
    keyAsValue.set(e, e);
    keyAsValue.set("inner", keyed(2, "k0"));
    PlistDict nested;
    nested.set("a", PlistArray{PlistDict(), PlistArray{}, PlistArray{PlistArray{1}}});
    nested.set("b", keyed(3, PlistArray{true}));
    PlistArray ints, reals, dates, texts, uids;
    // Pairs on both sides of the widths an integer can take, such as 255 and 256. 0xFFFFFF and
    // 0x1000000 straddle three bytes, which is no integer width of the format.
    for (Int64 v : {Int64(0), Int64(1), Int64(255), Int64(256), Int64(65535), Int64(65536),
                    Int64(0xFFFFFF), Int64(0x1000000), Int64(0xFFFFFFFF), Int64(0x100000000),
                    INT64_MAX, Int64(-1), Int64(-256), INT64_MIN})
        ints.push_back(v);
    ints.push_back(std::uint64_t(INT64_MAX) + 1);
    ints.push_back(std::uint64_t(UINT64_MAX));
    // FLT_MAX * (1 + 1e-9) is above FLT_MAX by less than half a float step, so a cast to float
    // would round it back and lose the difference.
    for (double d : {0.0, -0.0, 1.0, 1.5, 0.1, -2.75, 5e-324, 1e-45, double(FLT_MAX),
                     double(FLT_MAX) * (1 + 1e-9), 1e300, double(INFINITY), -double(INFINITY),
                     double(NAN), -double(NAN)})
        reals.push_back(d);
    for (double s : {0.0, 978307200.0, 1580702706.5, -1e10, 1e-7, 4e12}) dates.push_back(Date(s));
    for (const std::string& s :
         {std::string(), std::string("a"), std::string(14, 'x'), std::string(15, 'x'),
          std::string(300, 'y'), e, "caf" + e, fifteenNonAscii, smile,
          "x" + smile + e + "\xE2\x82\xAC", std::string("\xEF\xBF\xBF") + "\xF4\x8F\xBF\xBF"})
        texts.push_back(s);
    // Gives 1, 256, 65536 and so on up to 2^56, one UID for each byte length from one to eight.
    for (std::uint64_t v = 1, n = 0; n < 8; ++n, v <<= 8) uids.push_back(PlistUID{v});
    uids.push_back(PlistUID{0});
    uids.push_back(PlistUID{0x1FFFFFFFFULL});  // the same low 32 bits as 0xFFFFFFFF
    uids.push_back(PlistUID{0xFFFFFFFF});
    // 70000 bytes need a length wider than two bytes. The huge block holds 16777226 bytes, so an
    // object behind it starts past 2^24, which is why `true` follows it in its case.
    PlistData large = bytesOf(70000), huge = bytesOf((std::size_t(1) << 24) + 10);

    // Sizes 14, 15 and 16 surround the point where a count leaves the marker byte. 300 integers
    // and their array make 301 objects, too many for one-byte references, and 70001 are too many
    // for two-byte ones. Among the leaves equal in bits, Date(978307201) is stored as the same
    // eight bytes as the real 1.0, and -1 has the bits of UINT64_MAX; a table of seen leaves must
    // therefore compare the type as well.
    const std::pair<const char*, PlistValue> cases[] = {
        {"true", true},
        {"an integer", 7},
        {"a text", "root"},
        {"a date", Date(1)},
        {"data", bytesOf(3)},
        {"a UID", PlistUID{5}},
        {"an empty array", PlistArray{}},
        {"an empty dictionary", PlistDict()},
        {"nested containers", nested},
        {"integers", ints},
        {"reals", reals},
        {"dates", dates},
        {"texts", texts},
        {"UIDs", uids},
        {"data of 0, 14, 15 and 300 bytes",
         PlistArray{bytesOf(0), bytesOf(14), bytesOf(15), bytesOf(300)}},
        {"data past 65535 bytes", PlistArray{large, true}},
        {"offsets past 2^24", PlistArray{huge, true}},
        {"arrays of 14, 15 and 16",
         PlistArray{integers(0, 14), integers(100, 15), integers(200, 16)}},
        {"dictionaries of 14, 15 and 16", PlistArray{keyed(14, 1), keyed(15, 2), keyed(16, 3)}},
        {"past 255 objects", integers(0, 300)},
        {"past 65535 objects", integers(-5, 70000)},
        {"repeated leaves",
         PlistArray{repeated(true, 3), repeated(false, 2), repeated(9, 2),
                    repeated(std::uint64_t(UINT64_MAX), 2), repeated(0.5, 2), repeated(NAN, 2),
                    repeated(Date(3), 2), repeated("t", 2), repeated(e, 2),
                    repeated(PlistUID{4}, 2), repeated(bytesOf(2), 3), repeated(PlistArray{}, 2),
                    repeated(PlistDict(), 2)}},
        {"leaves equal in bits but not in type",
         PlistArray{true, 1, 1.0, Date(978307201), PlistUID{1}, Int64(-1),
                    std::uint64_t(UINT64_MAX), 0.0, -0.0, Date(978307200), 0, false, PlistUID{0},
                    PlistUID{0x100000000ULL}}},
        {"keys equal to texts", keyAsValue},
        {"a reply for many paths", deleteReply(1000)},
    };
    for (const auto& [what, value] : cases) expectBytesOfLibplist(value, what);
}

TEST(BinaryPropertyListWriterTest, GeneratedValuesGiveTheBytesLibplistWrote) {
    // The fixed seed repeats the same sequence on each run, so a failure reported as "case 17" can
    // be met again.
    std::mt19937_64 random(20261217);
    auto below = [&](std::uint64_t n) { return random() % n; };
    // Small pools, so that equal leaves and keys meet often.
    const std::string pool[] = {"",
                                "a",
                                "key",
                                "\xC3\xA9t\xC3\xA9",
                                "\xF0\x9F\x98\x80",
                                "fifteen chars!!",
                                "\xE6\x97\xA5\xE6\x9C\xAC"};
    auto leaf = [&]() -> PlistValue {
        switch (below(9)) {
            case 0:
                return random() % 2 == 0;
            case 1:
                // The random shift spreads the numbers over all widths; unshifted, nearly all of
                // them would need the full eight bytes.
                return Int64(random() >> below(64)) * (below(4) == 0 ? -1 : 1);
            case 2:
                return std::uint64_t(INT64_MAX) + 1 + below(3);
            case 3: {
                const double picks[] = {0.0, -0.0, 0.5, 0.1, 1e300, NAN, double(below(1000))};
                return picks[below(7)];
            }
            case 4:
                return Date(double(below(4)) * 1e8 - 1e8 + (below(2) ? 0.5 : 0));
            case 5:
                // Lengths 0 to 19 cross the limit of 15, and equal lengths give equal data.
                return bytesOf(below(20));
            case 6:
                return PlistUID{below(3) << (8 * below(8))};
            // Catches both 7 and 8, so texts come up twice as often as any other kind.
            default:
                return pool[below(7)];
        }
    };
    std::function<PlistValue(int)> tree = [&](int depth) -> PlistValue {
        // Below depth 3 the pick stays under 8 and yields a leaf, which bounds the recursion:
        // containers occur at depths 0 to 3 only.
        const auto pick = below(depth > 3 ? 8 : 10);
        if (pick < 8) return leaf();
        // Mostly 0 to 5 members, but one time in four up to 39, so that empty containers and
        // counts past 15 both occur.
        const auto n = below(below(4) == 0 ? 40 : 6);
        if (pick == 8) {
            PlistArray a;
            for (std::uint64_t i = 0; i < n; ++i) a.push_back(tree(depth + 1));
            return a;
        }
        PlistDict d;
        for (std::uint64_t i = 0; i < n; ++i)
            d.set(below(2) ? pool[below(7)] : "k" + std::to_string(below(50)), tree(depth + 1));
        return d;
    };
    for (int i = 0; i < 300; ++i) expectBytesOfLibplist(tree(0), "case " + std::to_string(i));
}

// The same refusal, with the same error, as when the list was written through libplist's tree
// (which the XML format still is): the first unstorable value in the order of the list.
TEST(BinaryPropertyListWriterTest, RefusesWhatTheTreeRefusedWithTheSameError) {
    auto dict = [](std::vector<std::pair<std::string, PlistValue>> entries) {
        PlistDict d;
        for (auto& [k, v] : entries) d.set(k, v);
        return PlistValue(d);
    };
    // Texts with a NUL are given with their length, as the literal alone would end there. The last
    // three cases hold two or more faults each, so the error shows which was met first: a key
    // comes before its own value, and a value before the next key.
    const std::pair<const char*, PlistValue> cases[] = {
        {"null", PlistValue()},
        {"null in an array", PlistArray{1, PlistValue()}},
        {"NUL in a text", std::string("a\0b", 3)},
        {"ill-formed text", PlistArray{"ok", std::string("a\xFF")}},
        {"encoded surrogate", std::string("\xED\xA0\x80")},
        {"NUL in a key", dict({{std::string("k\0x", 3), 1}})},
        {"ill-formed key", dict({{"ok", 1}, {"\xC3", 2}})},
        {"infinite date", Date(INFINITY)},
        {"NaN date", PlistArray{PlistArray{Date(NAN)}}},
        {"key before its value", dict({{"\xFF", PlistValue()}})},
        {"first fault wins", PlistArray{dict({{"a", Date(NAN)}}), PlistValue(), "\xFF"}},
        {"value before a later key", dict({{"a", PlistValue()}, {"\xFF", 1}})},
    };
    for (const auto& [what, value] : cases) {
        Error before, now;
        EXPECT_FALSE(serializePlist(value, PlistFormat::XML, &before)) << what;
        EXPECT_FALSE(serializePlist(value, PlistFormat::Binary, &now)) << what;
        EXPECT_EQ(now.domain, before.domain) << what;
        EXPECT_EQ(now.code, before.code) << what;
        EXPECT_EQ(now.localizedDescription, before.localizedDescription) << what;
    }
}

TEST(BinaryPropertyListWriterTest, AReplyForAHundredThousandPathsRoundTrips) {
    // The 100000 distinct paths alone exceed what two-byte references can address. Here the parsed
    // value is compared, not the bytes.
    const PlistValue reply = deleteReply(100000);
    auto bytes = serializePlist(reply, PlistFormat::Binary);
    ASSERT_TRUE(bytes);
    Error error;
    auto back = parsePlist(*bytes, &error);
    ASSERT_TRUE(back) << error.localizedDescription;
    EXPECT_EQ(*back, reply);
}

}  // namespace
}  // namespace platform
