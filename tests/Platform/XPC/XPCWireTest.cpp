/*
 * Tests the path a call takes to another process and back: values checked against declared types,
 * packed into frames, serialized as binary property lists behind a length prefix, then read back.
 * Most tests build a frame, encode it, strip the prefix and decode the rest, comparing the result
 * with what went in. The refusal tests feed in bodies, hand-built binary lists or stream headers
 * that break a rule and expect an empty or false result. The small builders at namespace level are
 * shared by the tests, which keep no state between them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/XPC/XPCInterface.h"
#include "Platform/XPC/XPCWire.h"

namespace platform {
namespace {

// The dictionary {"$null": true} stands for an absent value on the wire, where a bare null is
// refused.
PlistValue nullMarker() {
    PlistDict d;
    d.set("$null", true);
    return d;
}

// Builds a dictionary in one expression so that table rows can nest them. The elements of an
// initializer_list are const, so keys and values are copied out of it, not moved.
PlistDict dictOf(std::initializer_list<std::pair<std::string, PlistValue>> items) {
    PlistDict d;
    for (auto& [k, v] : items) d.set(k, v);
    return d;
}

// One row feeds the same value to both directions of a type. The label is printed on failure,
// because the loop has a single source line for all rows.
struct TypeCase {
    const char* what;
    XPCType type;
    PlistValue value;
    bool fits;
};

TEST(XPCTypeTest, EncodeAcceptsOnlyValuesOfTheDeclaredType) {
    PlistArray ints{PlistValue(Int64(1)), PlistValue(Int64(2))};
    // Its first item fits an integer array and its second does not, so a check that looked no
    // further than the first item would wrongly accept it.
    PlistArray mixed{PlistValue(Int64(1)), PlistValue("two")};
    std::vector<TypeCase> cases = {
        {"string", XPCType::string(), PlistValue("a"), true},
        {"string refuses integer", XPCType::string(), PlistValue(Int64(1)), false},
        {"integer", XPCType::integer(), PlistValue(Int64(-5)), true},
        {"integer refuses bool", XPCType::integer(), PlistValue(true), false},
        {"bool refuses integer", XPCType::boolean(), PlistValue(Int64(1)), false},
        {"data", XPCType::data(), PlistValue(PlistData{{1, 2}}), true},
        {"null outside optional", XPCType::string(), PlistValue(), false},
        {"any refuses null", XPCType::any(), PlistValue(), false},
        {"any refuses uid", XPCType::any(), PlistValue(PlistUID{3}), false},
        {"dictionary refuses nested null", XPCType::dictionary(),
         PlistValue(dictOf({{"k", PlistValue()}})), false},
        {"typed dictionary", XPCType::dictionaryOf(XPCType::arrayOf(XPCType::integer())),
         PlistValue(dictOf({{"/a", PlistValue(ints)}})), true},
        {"typed dictionary refuses mixed array",
         XPCType::dictionaryOf(XPCType::arrayOf(XPCType::integer())),
         PlistValue(dictOf({{"/a", PlistValue(mixed)}})), false},
        {"array refuses dictionary", XPCType::array(), PlistValue(PlistDict{}), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.type.encode(c.value).has_value(), c.fits) << c.what;
        // The raw value is decoded here, not the encoder's output. A bare null is expected to fail
        // even for a type that would encode it, since absence arrives as the marker dictionary.
        EXPECT_EQ(c.type.decode(c.value).has_value(), c.fits && !c.value.isNull()) << c.what;
    }
}

TEST(XPCTypeTest, AbsentOptionalTravelsAsNullMarker) {
    XPCType optionalDict = XPCType::optional(XPCType::dictionary());
    // Encoding null succeeds here, where the plain string type in the table above refuses it: the
    // optional wrapper turns it into the marker.
    EXPECT_EQ(*optionalDict.encode(PlistValue()), nullMarker());
    EXPECT_TRUE(optionalDict.decode(nullMarker())->isNull());
    PlistValue present(dictOf({{"x", PlistValue(Int64(1))}}));
    // A present value goes through the wrapper unchanged, so the receiver tells the two cases
    // apart by the marker alone.
    EXPECT_EQ(*optionalDict.decode(*optionalDict.encode(present)), present);
    // Only an optional slot reads the marker as nothing.
    EXPECT_EQ(*XPCType::dictionary().decode(nullMarker()), nullMarker());
    // Being optional widens a type by absence and nothing else: an integer is still no string.
    EXPECT_FALSE(XPCType::optional(XPCType::string()).decode(PlistValue(Int64(1))));

    // Optional applies per item here, so a hole keeps its place: {"a", null} travels as {"a",
    // marker} and comes back with two items, not one.
    XPCType optionalItems = XPCType::arrayOf(XPCType::optional(XPCType::string()));
    PlistArray withHole{PlistValue("a"), PlistValue()};
    auto wire = optionalItems.encode(PlistValue(withHole));
    ASSERT_TRUE(wire);
    EXPECT_EQ((*wire->asArray())[1], nullMarker());
    EXPECT_EQ(*optionalItems.decode(*wire), PlistValue(withHole));
}

TEST(XPCInterfaceTest, ArgumentListsMustMatchInCount) {
    // The selector has two call arguments, so the reply block sits at index 2, right after them.
    // The block's own three types are a separate list, checked when the reply is decoded.
    XPCInterface iface("HelperProtocol");
    iface.addSelector(
        "handleEvent:eventDict:reply:", {XPCType::integer(), XPCType::dictionary()}, 2,
        {XPCType::boolean(), XPCType::integer(), XPCType::optional(XPCType::dictionary())});
    const XPCMethod* m = iface.method("handleEvent:eventDict:reply:");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->replyBlockIndex, 2u);
    // A selector that was not added yields a null pointer, so callers must test the result before
    // using it.
    EXPECT_EQ(iface.method("uninstall:"), nullptr);
    EXPECT_TRUE(XPCInterface::encodeArguments(m->arguments, {Int64(1), PlistDict{}}));
    // One argument too few is refused, and on the next line one too many, although those that are
    // present have the right types.
    EXPECT_FALSE(XPCInterface::encodeArguments(m->arguments, {Int64(1)}));
    EXPECT_FALSE(XPCInterface::encodeArguments(m->arguments, {Int64(1), PlistDict{}, true}));
    // The third reply type is an optional dictionary, so the marker in that place decodes to null
    // while the list keeps its three entries.
    auto reply = XPCInterface::decodeArguments(m->replyArguments, {true, Int64(0), nullMarker()});
    ASSERT_TRUE(reply);
    EXPECT_TRUE((*reply)[2].isNull());
}

// ---- frames ----

xpcwire::Frame message(const std::string& selector, Int64 id, PlistArray args) {
    xpcwire::Frame f;
    f.type = xpcwire::Frame::Type::message;
    f.selector = selector;
    f.id = id;
    f.args = std::move(args);
    return f;
}

// Drops the four length bytes, because decodeBody takes the property list alone. A string shorter
// than four bytes would make substr throw.
std::string bodyOf(const std::string& frame) {
    return frame.substr(4);
}

TEST(XPCWireTest, FrameRoundTripWithLengthPrefix) {
    auto bytes = xpcwire::encodeFrame(message("ping:", 7, {PlistValue("x"), PlistValue(Int64(3))}));
    ASSERT_TRUE(bytes);
    // The length is big-endian. Each byte passes through uint8_t first, since a signed char of
    // 0xFF would widen to 0xFFFFFFFF and spoil the sum.
    std::uint32_t n = (std::uint32_t(std::uint8_t((*bytes)[0])) << 24) |
                      (std::uint32_t(std::uint8_t((*bytes)[1])) << 16) |
                      (std::uint32_t(std::uint8_t((*bytes)[2])) << 8) | std::uint8_t((*bytes)[3]);
    // The prefix counts the body without itself: a frame of 94 bytes in all carries 90.
    EXPECT_EQ(n, bytes->size() - 4);
    EXPECT_EQ(bytes->compare(4, 8, "bplist00"), 0);
    auto frame = xpcwire::decodeBody(bodyOf(*bytes));
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->type, xpcwire::Frame::Type::message);
    EXPECT_EQ(frame->selector, "ping:");
    EXPECT_EQ(frame->id, 7);
    EXPECT_EQ(frame->args, (PlistArray{PlistValue("x"), PlistValue(Int64(3))}));

    // A reply has no selector; it is tied to its call by carrying the same id, 7 here.
    xpcwire::Frame reply;
    reply.type = xpcwire::Frame::Type::reply;
    reply.id = 7;
    reply.args = {PlistValue(true)};
    auto decoded = xpcwire::decodeBody(bodyOf(*xpcwire::encodeFrame(reply)));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->type, xpcwire::Frame::Type::reply);
    EXPECT_EQ(decoded->id, 7);

    xpcwire::Frame greeting;
    greeting.type = xpcwire::Frame::Type::greeting;
    // The explicit length is needed because the bytes begin with a NUL, where a plain C string
    // would end. The values include NUL and 0xFF to show that the nonce travels as raw bytes.
    greeting.nonce = std::string("\0\1\2\3\4\5\6\7\x08\x09\x0a\x0b\x0c\x0d\x0e\xff", 16);
    decoded = xpcwire::decodeBody(bodyOf(*xpcwire::encodeFrame(greeting)));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->type, xpcwire::Frame::Type::greeting);
    EXPECT_EQ(decoded->nonce, greeting.nonce);
    // Sixteen bytes is the required size, and the encoder itself refuses a shorter nonce instead
    // of leaving that to the receiver.
    greeting.nonce.pop_back();
    EXPECT_FALSE(xpcwire::encodeFrame(greeting)) << "a nonce of 15 bytes";
}

TEST(XPCWireTest, MalformedBodiesAreRefused) {
    auto binary = [](const PlistDict& d) {
        return *serializePlist(PlistValue(d), PlistFormat::Binary);
    };
    // An empty argument list is valid, so rows that use it fail for the reason they name and not
    // for their arguments.
    PlistArray none;
    // Rows sit close to a valid frame where they can. The truncated one keeps the "bplist00"
    // header but, at 20 bytes, cannot hold the 32-byte trailer. The refusal of 513 bytes is one
    // past the limit of 512, and the text greeting has the right 16 characters but is a string,
    // not data.
    std::vector<std::pair<const char*, std::string>> cases = {
        {"garbage", "this is not a property list"},
        {"truncated", bodyOf(*xpcwire::encodeFrame(message("a:", 1, {}))).substr(0, 20)},
        {"xml list",
         *serializePlist(PlistValue(dictOf({{"selector", "a:"}, {"id", Int64(1)}, {"args", none}})),
                         PlistFormat::XML)},
        {"root not a dictionary", *serializePlist(PlistValue(none), PlistFormat::Binary)},
        {"no args", binary(dictOf({{"selector", "a:"}, {"id", Int64(1)}}))},
        {"args not an array",
         binary(dictOf({{"selector", "a:"}, {"id", Int64(1)}, {"args", "x"}}))},
        {"id not an integer", binary(dictOf({{"selector", "a:"}, {"id", "1"}, {"args", none}}))},
        {"id 0", binary(dictOf({{"selector", "a:"}, {"id", Int64(0)}, {"args", none}}))},
        {"id -5", binary(dictOf({{"selector", "a:"}, {"id", Int64(-5)}, {"args", none}}))},
        {"reply to id -1", binary(dictOf({{"reply", Int64(-1)}, {"args", none}}))},
        {"extra key",
         binary(dictOf({{"selector", "a:"}, {"id", Int64(1)}, {"args", none}, {"x", true}}))},
        {"message and reply",
         binary(dictOf({{"selector", "a:"}, {"reply", Int64(1)}, {"args", none}}))},
        {"greeting of text", binary(dictOf({{"greeting", std::string(16, 'n')}}))},
        {"greeting of 15 bytes",
         binary(dictOf({{"greeting", PlistData{std::vector<std::uint8_t>(15, 1)}}}))},
        {"greeting with args",
         binary(
             dictOf({{"greeting", PlistData{std::vector<std::uint8_t>(16, 1)}}, {"args", none}}))},
        {"refusal of 513 bytes", binary(dictOf({{"refusal", std::string(513, 'r')}}))},
        {"refusal of a number", binary(dictOf({{"refusal", Int64(1)}}))},
        {"refusal with args", binary(dictOf({{"refusal", "no"}, {"args", none}}))},
    };
    for (auto& [what, body] : cases) EXPECT_FALSE(xpcwire::decodeBody(body)) << what;
}

// The parser ends a text at its first NUL, so "/x/dir\0zzz/b" would be read as "/x/dir": a
// text holding a NUL in its encoded form (one byte or UTF-16) refuses the frame, in a key or a
// value. The frame is written with a stand-in byte, then the NUL put in its place.
TEST(XPCWireTest, TextsWithANulInsideAreRefused) {
    // The accented letter in the second row forces the whole key into UTF-16, where Q is stored as
    // the two bytes 00 51. The pattern must include the leading zero byte to match that form.
    struct Case {
        const char* what;
        bool asKey;
        std::string text;     // 'Q' marks the byte that becomes NUL
        std::string encoded;  // how that byte is stored
    } cases[] = {
        {"key", true, "/x/dirQzzz/b", "Q"},
        {"UTF-16 key", true, "/x/dirQzzz/\xC3\xA9", std::string("\0Q", 2)},
        {"value", false, "/x/dirQzzz/b", "Q"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PlistValue arg =
            c.asKey ? PlistValue(dictOf({{c.text, PlistValue(Int64(1))}})) : PlistValue(c.text);
        std::string body = bodyOf(*xpcwire::encodeFrame(message("a:", 1, {arg})));
        // The body has to decode before it is altered; otherwise the refusal below could come from
        // some other defect and prove nothing.
        ASSERT_TRUE(xpcwire::decodeBody(body));
        // The search takes the first match, so nothing ahead of the text may contain the pattern.
        // A one-character ASCII string object starts with byte 0x51, which is also Q, so keep the
        // selector longer than one character.
        auto at = body.find(c.encoded);
        ASSERT_NE(at, std::string::npos);
        // Overwrites the last byte of the pattern: offset 0 for "Q", offset 1 for the UTF-16 pair,
        // which becomes 00 00. No length or offset in the list changes, so the NUL is the sole
        // difference.
        body[at + c.encoded.size() - 1] = '\0';
        EXPECT_FALSE(xpcwire::decodeBody(body));
    }
}

// File names on Linux are any bytes: texts and keys that a property list cannot hold travel in
// wire forms and arrive as they were sent; a dictionary that merely looks like a form too.
TEST(XPCWireTest, AnyByteStringTravelsAsTextAndAsKey) {
    PlistData bytes{{0x2F, 0xFF}};
    // Real dictionaries that use the reserved keys must be wrapped by the encoder, or the receiver
    // would unwrap them into a text or another dictionary.
    PlistDict looksLikeBytes = dictOf({{"$bytes", PlistValue(bytes)}});
    PlistDict looksLikeDict = dictOf({{"$dict", PlistValue(PlistArray{})}});
    const std::vector<std::pair<const char*, PlistValue>> values = {
        {"not UTF-8", PlistValue(std::string("/x/bad\xFF"))},
        {"NUL inside", PlistValue(std::string("/x/dir\0zzz/b", 12))},
        {"key not UTF-8",
         PlistValue(dictOf({{std::string("/x/bad\xFF"), PlistValue(Int64(1))}, {"/ok", true}}))},
        {"nested",
         PlistValue(PlistArray{PlistValue(
             dictOf({{"k", PlistValue(dictOf({{std::string("\xC0"), PlistValue("v\xFE")}}))}}))})},
        {"dictionary like a bytes form", PlistValue(looksLikeBytes)},
        {"dictionary like a pairs form", PlistValue(looksLikeDict)},
        {"plain", PlistValue(dictOf({{"/a", PlistValue("b")}}))},
    };
    for (const auto& [what, value] : values) {
        SCOPED_TRACE(what);
        auto frame = xpcwire::encodeFrame(message("a:", 1, {value}));
        ASSERT_TRUE(frame);
        auto decoded = xpcwire::decodeBody(bodyOf(*frame));
        ASSERT_TRUE(decoded);
        // Compares with the original value, not its wire form, so decodeBody has to undo the
        // wrapping at all depths, including a bad key inside a dictionary inside an array.
        EXPECT_EQ(decoded->args, PlistArray{value});
    }
    // Text that a property list can hold is passed through as it is; the wire forms are for values
    // that need them.
    EXPECT_EQ(xpcwire::toWireForm(PlistValue("plain")), PlistValue("plain"));

    // Forms no encoder writes are refused.
    const std::vector<std::pair<const char*, PlistValue>> malformed = {
        {"bytes form of a text", PlistValue(dictOf({{"$bytes", PlistValue("x")}}))},
        {"pairs form of odd length",
         PlistValue(dictOf({{"$dict", PlistValue(PlistArray{PlistValue("k")})}}))},
        {"pairs form with a key twice",
         PlistValue(
             dictOf({{"$dict", PlistValue(PlistArray{PlistValue("k"), PlistValue(true),
                                                     PlistValue("k"), PlistValue(true)})}}))},
        {"pairs form with a number as key",
         PlistValue(
             dictOf({{"$dict", PlistValue(PlistArray{PlistValue(Int64(1)), PlistValue(true)})}}))},
    };
    // The pairs form is a flat array of key, value, key, value. That is why an odd count, a
    // repeated key or a key that is not text has no dictionary to stand for and is refused.
    for (const auto& [what, wire] : malformed) EXPECT_FALSE(xpcwire::fromWireForm(wire)) << what;
}

// A binary list written by hand: objects in order, 1-byte offsets impossible for the sizes
// used, so 4-byte offsets and 2-byte references.
std::string handmadeBplist(const std::vector<std::string>& objects, std::uint64_t top) {
    std::string out = "bplist00";
    std::vector<std::uint32_t> offsets;
    for (auto& o : objects) {
        // The offset is taken before the object is appended, so the first one is 8, just past the
        // header.
        offsets.push_back(static_cast<std::uint32_t>(out.size()));
        out += o;
    }
    std::uint64_t table = out.size();
    for (auto off : offsets)
        for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((off >> s) & 0xFF));
    // The trailer holds the offset size at byte 6, the reference size at byte 7, then three
    // big-endian 64-bit numbers: object count, top object and table start. A single two-byte
    // integer gives 8 + 2 + 4 + 32 = 46 bytes, with the table at 10.
    std::string trailer(32, '\0');
    trailer[6] = 4;
    trailer[7] = 2;
    auto put = [&](int at, std::uint64_t v) {
        for (int i = 0; i < 8; ++i) trailer[at + i] = static_cast<char>((v >> (56 - 8 * i)) & 0xFF);
    };
    put(8, objects.size());
    put(16, top);
    put(24, table);
    return out + trailer;
}

// Encodes an array object whose count sits in the low four bits of its first byte, so {1, 1}
// becomes A2 00 01 00 01. Pass at most 14 references: 15 in those bits means that a separate
// length follows.
std::string arrayOfRefs(const std::vector<std::uint16_t>& refs) {
    std::string o(1, static_cast<char>(0xA0 | refs.size()));
    for (auto r : refs) {
        o.push_back(static_cast<char>(r >> 8));
        o.push_back(static_cast<char>(r & 0xFF));
    }
    return o;
}

TEST(XPCWireTest, ShapeCheckBoundsDepthExpansionAndCycles) {
    const std::string leaf("\x10\x01", 2);  // integer 1

    std::vector<std::string> shallow = {arrayOfRefs({1}), arrayOfRefs({2}), leaf};
    EXPECT_TRUE(xpcwire::checkBinaryPlistShape(handmadeBplist(shallow, 0)));
    // The real parser accepts the same bytes, which shows that the hand-made layout is valid and
    // that refusals below come from the shape being tested.
    EXPECT_TRUE(parsePlist(handmadeBplist(shallow, 0)));

    std::vector<std::string> deep;
    // Array i names object i + 1, and the last one names the leaf at 300. Indexes above 255 are
    // why references take two bytes.
    for (int i = 0; i < 300; ++i) deep.push_back(arrayOfRefs({std::uint16_t(i + 1)}));
    deep.push_back(leaf);
    EXPECT_FALSE(xpcwire::checkBinaryPlistShape(handmadeBplist(deep, 0)));
    // The same bytes pass under a limit of 400, so depth alone caused the refusal above.
    EXPECT_TRUE(xpcwire::checkBinaryPlistShape(handmadeBplist(deep, 0), 400));

    // 40 levels each naming the next twice: a few hundred bytes that expand to 2^40 nodes.
    std::vector<std::string> bomb;
    for (int i = 0; i < 40; ++i)
        bomb.push_back(arrayOfRefs({std::uint16_t(i + 1), std::uint16_t(i + 1)}));
    bomb.push_back(leaf);
    EXPECT_FALSE(xpcwire::checkBinaryPlistShape(handmadeBplist(bomb, 0)));

    // An array that names itself would be followed without end. The next line names object 5 in a
    // list that holds one object.
    EXPECT_FALSE(xpcwire::checkBinaryPlistShape(handmadeBplist({arrayOfRefs({0})}, 0)));
    EXPECT_FALSE(xpcwire::checkBinaryPlistShape(handmadeBplist({arrayOfRefs({5})}, 0)));
    // A dictionary keyed by an integer.
    std::string dict = "\xD1";
    // A dictionary object lists its key references before its value references; here both are
    // object 1, the integer. The length is given because the bytes contain NULs.
    dict += std::string("\x00\x01\x00\x01", 4);
    EXPECT_FALSE(xpcwire::checkBinaryPlistShape(handmadeBplist({dict, leaf}, 0)));
    // A string longer than the file.
    EXPECT_FALSE(xpcwire::checkBinaryPlistShape(handmadeBplist({"\x5F\x10\x7F"
                                                                "abc"},
                                                               0)));
    // A bare header has no trailer, so there is no object table to look up.
    EXPECT_FALSE(xpcwire::checkBinaryPlistShape("bplist00"));
}

// One 1 MiB data object named 196 times: a frame of 1 MiB that would decode to 196 MiB.
TEST(XPCWireTest, ShapeCheckBoundsTheBytesSharedObjectsExpandTo) {
    const std::uint32_t size = 1u << 20;
    // Starts a data object: 4F says that the length follows as an integer, and 12 says that this
    // integer takes four bytes, which the loop appends high byte first.
    std::string data = "\x4F\x12";
    for (int s = 24; s >= 0; s -= 8) data.push_back(static_cast<char>((size >> s) & 0xFF));
    data += std::string(size, 'x');
    // Object 0 names object 1 fourteen times, and object 1 names the data fourteen times: 14 × 14
    // = 196 uses of one stored copy.
    std::vector<std::uint16_t> fourteen(14, 2), toLeaves(14, 1);
    std::string bomb = handmadeBplist({arrayOfRefs(toLeaves), arrayOfRefs(fourteen), data}, 0);
    // The stored size is within the frame limit, so a check of the length alone would let this
    // through.
    EXPECT_LT(bomb.size(), xpcwire::kMaxFrameLength);
    EXPECT_FALSE(xpcwire::checkBinaryPlistShape(bomb));
    // Depth and node limits stay as they are and the byte limit becomes 256 MiB, above the 196 MiB
    // needed, so the byte count is what refused it before.
    EXPECT_TRUE(xpcwire::checkBinaryPlistShape(bomb, xpcwire::kMaxDepth, xpcwire::kMaxNodes,
                                               std::size_t(256) << 20));
}

// What a value takes once built is counted from the bytes: a value at each use, a key as its
// text object, plus texts; a frame may take 8 times its size, at least 64 KiB, at most 16 MiB.
TEST(XPCWireTest, DecodedSizeIsCountedAtEveryUseBeforeAnythingIsBuilt) {
    const std::size_t value = PlistLimits::kDecodedValueBytes, key = PlistLimits::kDecodedKeyBytes;
    const std::string leaf("\x10\x01", 2);
    // The literal is split because a hex escape takes as many hex digits as follow: in "\x53abc"
    // the letters a, b and c would be read as part of the number.
    const std::string text(
        "\x53"
        "abc",
        4);
    std::string dict = "\xD1";
    dict += std::string("\x00\x02\x00\x01", 4);  // key: object 2, value: object 1
    // Expected totals are written per use. The array naming a number three times costs four
    // values, itself included; the dictionary costs itself, its number, one key and the 3 bytes of
    // "abc"; the text named twice costs its 3 bytes twice.
    struct Case {
        const char* what;
        std::string bytes;
        std::size_t decoded;
    } cases[] = {
        {"one number", handmadeBplist({leaf}, 0), value},
        {"a number named three times", handmadeBplist({arrayOfRefs({1, 1, 1}), leaf}, 0),
         4 * value},
        {"a dictionary", handmadeBplist({dict, leaf, text}, 0), 2 * value + key + 3},
        {"a text named twice", handmadeBplist({arrayOfRefs({1, 1}), text}, 0), 3 * value + 2 * 3},
    };
    for (const auto& c : cases) {
        std::size_t decoded = 0;
        EXPECT_TRUE(checkPlistShape(c.bytes, PlistLimits{}, nullptr, &decoded)) << c.what;
        EXPECT_EQ(decoded, c.decoded) << c.what;
        PlistLimits tight;
        // A limit one byte under the expected total must refuse, so an undercount fails here as
        // well as in the comparison above. The reason text is compared to make sure that no other
        // limit was hit.
        tight.maxDecodedBytes = c.decoded - 1;
        std::string why;
        EXPECT_FALSE(checkPlistShape(c.bytes, tight, &why)) << c.what;
        EXPECT_EQ(why, "too large once decoded") << c.what;
    }
    // 100 × 8 = 800 bytes is raised to the floor of 64 KiB. Next, 1 MiB gives a plain 8 MiB, and 4
    // MiB would give 32 MiB but is held at 16.
    EXPECT_EQ(xpcwire::decodedBudget(100), std::size_t(64) << 10);
    EXPECT_EQ(xpcwire::decodedBudget(std::size_t(1) << 20), std::size_t(8) << 20);
    EXPECT_EQ(xpcwire::decodedBudget(std::size_t(4) << 20), std::size_t(16) << 20);

    // A sender never writes what the receiver would refuse.
    EXPECT_FALSE(xpcwire::encodeFrame(
        message("a:", 1, {PlistValue(PlistArray(200000, PlistValue(Int64(7))))})));
}

// A refusal carries one short text of UTF-8; anything else under its key is refused.
TEST(XPCWireTest, RefusalFramesCarryOneShortText) {
    const std::string cut(600, 'a');
    // The text is 513 bytes and the limit is 512. Cutting there would leave half of the two-byte
    // letter, so the cut falls back to 511.
    const std::string accents = std::string(511, 'a') + "\xC3\xA9";  // "é" would end at 513
    // The last row has 11 bytes with two that cannot be sent, 0xFF and NUL; each becomes one
    // question mark, so the length stays at 11.
    struct Case {
        const char* what;
        std::string reason, sent;
    } cases[] = {
        {"plain", "not an administrator", "not an administrator"},
        {"long", cut, std::string(512, 'a')},
        {"cut before a character", accents, std::string(511, 'a')},
        {"not UTF-8 and a NUL", std::string("no\xFF\0anchors", 11), "no??anchors"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(xpcwire::refusalText(c.reason), c.sent) << c.what;
        xpcwire::Frame f;
        f.type = xpcwire::Frame::Type::refusal;
        f.text = xpcwire::refusalText(c.reason);
        auto bytes = xpcwire::encodeFrame(f);
        ASSERT_TRUE(bytes) << c.what;
        auto back = xpcwire::decodeBody(bodyOf(*bytes));
        ASSERT_TRUE(back) << c.what;
        EXPECT_EQ(back->type, xpcwire::Frame::Type::refusal);
        EXPECT_EQ(back->text, c.sent);
    }
    xpcwire::Frame raw;
    raw.type = xpcwire::Frame::Type::refusal;
    // This skips refusalText, and the encoder refuses the 600 bytes instead of shortening them.
    // Code that sends a refusal must shorten the reason first.
    raw.text = cut;
    EXPECT_FALSE(xpcwire::encodeFrame(raw));
}

TEST(XPCWireTest, FrameReaderSplitsStreamAndRefusesBadLengths) {
    auto a = *xpcwire::encodeFrame(message("a:", 1, {}));
    auto b = *xpcwire::encodeFrame(message("b:", 2, {PlistValue("x")}));
    std::string stream = a + b;
    xpcwire::FrameReader reader;
    // Feeding single bytes splits both headers and bodies, so the reader must keep partial input
    // between calls. A partial frame is not an error.
    for (char c : stream) ASSERT_TRUE(reader.append(&c, 1));
    auto first = reader.next();
    auto second = reader.next();
    ASSERT_TRUE(first && second);
    // The reader hands out bodies with the prefix already removed, in order of arrival, so they go
    // straight to decodeBody.
    EXPECT_EQ(xpcwire::decodeBody(*first)->selector, "a:");
    EXPECT_EQ(xpcwire::decodeBody(*second)->selector, "b:");
    EXPECT_FALSE(reader.next());

    // Covers an empty frame, one byte over the limit and the largest 32-bit value. A new reader is
    // made per length so that one failure cannot hide the next.
    for (std::uint32_t length : {0u, xpcwire::kMaxFrameLength + 1, 0xFFFFFFFFu}) {
        xpcwire::FrameReader r;
        char header[4] = {char(length >> 24), char(length >> 16), char(length >> 8), char(length)};
        // Four header bytes are enough to refuse: the reader does not wait for a body of the
        // announced size, and failed() then reports the broken stream.
        EXPECT_FALSE(r.append(header, 4)) << length;
        EXPECT_TRUE(r.failed());
    }
}

}  // namespace
}  // namespace platform
