// JSON reading and writing: number kinds, member order, refusals, the atomic file write and the
// streaming writer.
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/JsonWriter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <limits>
#include <string>
#include <vector>

#include "tests/support/TempRoot.h"

namespace {

using platform::JSONValue;

TEST(JSONTest, NumbersKeepTheirKindThroughARoundTrip) {
    // 1.0 and 1e3 are whole in value but written as floating numbers, so they must come back with
    // a fraction, as 1.0 and 1000.0, while -3 stays without one.
    auto value = platform::jsonObjectWithData(
        R"({"b":1700000000000,"a":1700000000000.5,"c":[1.0,-3,5.5,"7",true,null],"d":1e3})");
    ASSERT_TRUE(value);
    // Members stay in file order and whole numbers stay whole.
    EXPECT_EQ(
        platform::dataWithJSONObject(*value),
        R"({"b":1700000000000,"a":1700000000000.5,"c":[1.0,-3,5.5,"7",true,null],"d":1000.0})");
    // A floating number counts as whole if it has no fraction, so 1.0 gives 1 and 5.5 gives
    // nothing. Text, true and null are not converted. The last two rows are 2^64 - 1 and 2^63; the
    // largest Int64 is 2^63 - 1, so neither fits and neither may wrap round to a negative number.
    struct Case {
        JSONValue value;
        std::optional<platform::Int64> whole;
    } const cases[] = {
        {(*value)["b"], 1700000000000},
        {(*value)["a"], std::nullopt},
        {(*value)["c"][0], 1},
        {(*value)["c"][1], -3},
        {(*value)["c"][2], std::nullopt},
        {(*value)["c"][3], std::nullopt},
        {(*value)["c"][4], std::nullopt},
        {(*value)["c"][5], std::nullopt},
        {JSONValue(18446744073709551615ull), std::nullopt},
        {JSONValue(9223372036854775808.0), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(platform::jsonWholeNumber(c.value), c.whole);
    }
    EXPECT_EQ(platform::jsonDouble((*value)["a"]), 1700000000000.5);
    EXPECT_FALSE(platform::jsonDouble((*value)["c"][3]));
}

TEST(JSONTest, OnlyObjectsAndArraysOfValidTextAreRead) {
    // A bare number or text is valid JSON but is refused at the top level. The byte 0xff never
    // occurs in UTF-8, and the last row is well formed but nested 600 deep.
    for (std::string text :
         {std::string(""), std::string("3"), std::string("\"x\""), std::string("{\"a\":"),
          std::string("{\"a\":\"\xff\"}"), std::string(600, '[') + std::string(600, ']')}) {
        // Shortened so that the row of 1200 brackets does not flood the output.
        SCOPED_TRACE(text.substr(0, 20));
        EXPECT_FALSE(platform::jsonObjectWithData(text));
    }
    EXPECT_TRUE(platform::jsonObjectWithData("[]"));
    EXPECT_FALSE(platform::dataWithJSONObject(JSONValue(3)));
    // 512 levels of nesting are read, 513 are not; brackets inside texts do not nest.
    auto nested = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
    EXPECT_TRUE(platform::jsonObjectWithData(nested(512)));
    EXPECT_FALSE(platform::jsonObjectWithData(nested(513)));
    // The text begins with an escaped quote. A depth count that took it for the end of the text
    // would see the 600 braces after it as nesting and refuse the input.
    EXPECT_TRUE(platform::jsonObjectWithData("[\"\\\"" + std::string(600, '{') + "\"]"));
}

TEST(JSONTest, EqualityInContentIgnoresMemberOrder) {
    auto a = platform::jsonObjectWithData(R"({"id":1,"x":{"p":[1,2],"q":"s"}})");
    // Writes 1.0 where the first has 1, so numbers compare by value and not by kind. The third
    // document swaps the array's elements, whose order does count.
    auto b = platform::jsonObjectWithData(R"({"x":{"q":"s","p":[1.0,2]},"id":1})");
    auto c = platform::jsonObjectWithData(R"({"x":{"q":"s","p":[2,1]},"id":1})");
    EXPECT_TRUE(platform::jsonEqual(*a, *b));
    EXPECT_FALSE(platform::jsonEqual(*a, *c));
    EXPECT_FALSE(platform::jsonEqual(JSONValue("1"), JSONValue(1)));
}

class JSONFileTest : public testsupport::TempRootTest {
  protected:
    void TearDown() override {
        // Also taken off here because a failed ASSERT leaves the test early, and the hook would
        // then break the writes of later tests.
        platform::setAtomicWriteFault(nullptr);
        TempRootTest::TearDown();
    }
};

TEST_F(JSONFileTest, AnAtomicWriteKeepsTheModeAndAFailedOneTheOldFile) {
    const std::string path = home() + "/logins.json";
    writeFile(path, "old");
    chmod(path, 0640);
    struct stat before {};
    ASSERT_EQ(::stat(host(path).c_str(), &before), 0);
    ASSERT_TRUE(platform::writeDataAtomically(path, "new"));
    EXPECT_EQ(read(path), "new");
    struct stat after {};
    ASSERT_EQ(::stat(host(path).c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_NE(after.st_ino, before.st_ino);  // replaced, not written in place

    // The hook's result is the error the write has to fail with, here that of a full disk.
    platform::setAtomicWriteFault([](const std::string&) { return ENOSPC; });
    platform::Error error;
    EXPECT_FALSE(platform::writeDataAtomically(path, "lost", &error));
    EXPECT_EQ(read(path), "new");
    platform::setAtomicWriteFault(nullptr);

    ASSERT_TRUE(platform::writeDataAtomically(home() + "/fresh.json", "{}"));
    struct stat fresh {};
    ASSERT_EQ(::stat(host(home() + "/fresh.json").c_str(), &fresh), 0);
    // With no earlier file to take a mode from, a new one is readable and writable by its owner
    // alone.
    EXPECT_EQ(fresh.st_mode & 07777, 0600u);
    EXPECT_FALSE(platform::writeDataAtomically(home() + "/no/such/folder.json", "{}"));
}

}  // namespace

// The streaming writer writes what nlohmann's dump writes (replacing text that is not UTF-8),
// compact and indented, whatever the buffer's boundaries.
TEST(JsonWriterTest, WritesWhatTheLibraryDumpWrites) {
    using Json = nlohmann::ordered_json;
    // The length 15 carries the control character row past its NUL. In the broken row only the
    // byte C3 is at fault, so the letter A (0x41) after it has to survive the replacement.
    const std::vector<std::string> texts = {
        "",
        "plain",
        "quote \" backslash \\ slash / tab \t nl \n cr \r bs \b ff \f",
        std::string("nul \0 and \x01 \x1f \x7f", 15),
        "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
        "lone \x80 cont",
        "cut \xC3",
        "cut \xE2\x82",
        "broken \xC3\x41 then",
        "overlong \xC0\xAF and \xE0\x80\x80",
        "surrogate \xED\xA0\x80",
        "too big \xF4\x90\x80\x80 \xF5",
        "bad\xff/inner",
        std::string(70000, 'x') + "\xE2\x82\xAC",  // crosses the buffer's end
    };
    // Runs from the smallest positive double, 5e-324, up to 1e300. The writer has to pick the same
    // digits and the same form, plain or with an exponent, as the library, and keep the sign of
    // -0.0.
    const std::vector<double> numbers = {0.0,  -0.0,   1.0,    0.5,     0.30000001192092896,
                                         1e15, 1e16,   123456789012345.6, 1.5e-5, 0.0001,
                                         -2.25, 1e300, 5e-324, 100.0};
    // This JSON type keeps members in the order they were added, so the writer's calls below must
    // follow the same order.
    Json doc = Json::object();
    doc["texts"] = texts;
    doc["numbers"] = numbers;
    // The library takes a braced list as an object if each element is a pair that begins with a
    // text, and otherwise as an array, as for c. The value of d does not fit a signed 64-bit
    // number, which is why it is written with unsignedInteger.
    doc["mixed"] = {{"a", Json::array()}, {"b", Json::object()}, {"c", {1, -2, true, nullptr}},
                    {"d", std::numeric_limits<std::uint64_t>::max()}};
    for (bool pretty : {false, true}) {
        std::string written;
        {
            // No call asks for the buffered rest, so the inner block destroys the writer before
            // the text is compared.
            platform::JsonWriter w(&written, pretty);
            w.beginObject();
            w.key("texts");
            w.beginArray();
            for (const auto& t : texts) w.string(t);
            w.endArray();
            w.key("numbers");
            w.beginArray();
            for (double d : numbers) w.number(d);
            w.endArray();
            w.key("mixed");
            w.beginObject();
            w.key("a");
            w.beginArray();
            w.endArray();
            w.key("b");
            w.beginObject();
            w.endObject();
            w.key("c");
            w.beginArray();
            w.integer(1);
            w.integer(-2);
            w.boolean(true);
            w.null();
            w.endArray();
            w.key("d");
            w.unsignedInteger(std::numeric_limits<std::uint64_t>::max());
            w.endObject();
            w.endObject();
        }
        // An indent of -1 makes dump compact, and 2 gives two spaces a level. The replace handler
        // puts U+FFFD where bytes are not UTF-8 instead of throwing. The writer ends its document
        // with a newline, which dump does not add.
        EXPECT_EQ(written, doc.dump(pretty ? 2 : -1, ' ', false, Json::error_handler_t::replace) +
                               "\n")
            << (pretty ? "indented" : "compact");
    }
}
