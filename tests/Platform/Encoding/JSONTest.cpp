// JSON reading and writing: number kinds, member order, refusals, the atomic file write and the
// streaming writer.
#include "Platform/Encoding/JSON.h"
#include "Platform/Encoding/JsonWriter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <limits>
#include <string>
#include <vector>

#include "tests/support/TempRoot.h"

namespace {

using platform::JSONValue;

// The text must come back exactly, apart from 1e3: an exponent makes it a real number, which is
// written as 1000.0.
TEST(JSONTest, NumbersKeepTheirKindThroughARoundTrip) {
    auto value = platform::jsonObjectWithData(
        R"({"b":1700000000000,"a":1700000000000.5,"c":[1.0,-3,5.5,"7",true,null],"d":1e3})");
    ASSERT_TRUE(value);
    // Members stay in file order and whole numbers stay whole.
    EXPECT_EQ(
        platform::dataWithJSONObject(*value),
        R"({"b":1700000000000,"a":1700000000000.5,"c":[1.0,-3,5.5,"7",true,null],"d":1000.0})");
    // `whole` is the expected integer, or nothing where there is none. 1.0 counts as whole, while
    // the text "7", true and null do not. The last two values are whole but too large: 2^64 - 1,
    // and 2^63, which is one more than an Int64 can hold.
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
    // A text made of digits is not converted to a number.
    EXPECT_FALSE(platform::jsonDouble((*value)["c"][3]));
}

TEST(JSONTest, OnlyObjectsAndArraysOfValidTextAreRead) {
    for (std::string text :
         {std::string(""), std::string("3"), std::string("\"x\""), std::string("{\"a\":"),
          std::string("{\"a\":\"\xff\"}"), std::string(600, '[') + std::string(600, ']')}) {
        // Cuts the label short, since one of the texts is 1200 brackets long.
        SCOPED_TRACE(text.substr(0, 20));
        EXPECT_FALSE(platform::jsonObjectWithData(text));
    }
    EXPECT_TRUE(platform::jsonObjectWithData("[]"));
    // Writing has the same limit as reading: a bare number is no document.
    EXPECT_FALSE(platform::dataWithJSONObject(JSONValue(3)));
    // 512 levels of nesting are read, 513 are not; brackets inside texts do not nest.
    auto nested = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
    EXPECT_TRUE(platform::jsonObjectWithData(nested(512)));
    EXPECT_FALSE(platform::jsonObjectWithData(nested(513)));
    // The text begins with an escaped quote. A depth count that took it for the end of the string
    // would see 600 open braces and refuse valid input.
    EXPECT_TRUE(platform::jsonObjectWithData("[\"\\\"" + std::string(600, '{') + "\"]"));
}

// The one-pass reading of a member array refuses what the parser refuses, and reads the member
// a parsed document holds.
TEST(JSONTest, AMemberArrayIsReadFromWhatTheParserAccepts) {
    // The object and the array around it add two levels, so 510 reach the limit of 512 exactly and
    // 511 go one past it.
    const std::string deep = std::string(510, '[') + std::string(510, ']');
    const std::string tooDeep = std::string(511, '[') + std::string(511, ']');
    // No expected answers are listed, because the parser supplies them. Many entries come in near
    // pairs, such as a whole and a cut byte order mark, or 300 nines, which fit in a double, and
    // 400, which do not. Entries with a NUL carry their length so that the bytes after it are
    // kept.
    const std::vector<std::string> texts = {
        R"({"a":[1,2]})", "\xEF\xBB\xBF{\"a\":[]}", "\xEF\xBB{}", " \t\r\n{}\n ", "{} x", "{},",
        "", "{", "{\"a\"}", "{\"a\":}", "{\"a\":1,}", "{,}", "{\"a\":[1,]}", "{\"a\":[,1]}",
        "{'a':1}", "{\"a\":tru}", "{\"a\":truex}", "{\"a\":nul}", "{\"a\":[true,false,null]}",
        "{\"a\":01}", "{\"a\":-}", "{\"a\":1.}", "{\"a\":.5}", "{\"a\":1e}", "{\"a\":1e+}",
        "{\"a\":-0.5e-3}", "{\"a\":1E400}", "{\"a\":-1e400}", "{\"a\":1e-400}",
        "{\"a\":" + std::string(400, '9') + "}", "{\"a\":" + std::string(300, '9') + "}",
        "{\"a\":\"\t\"}", "{\"a\":\"\\x\"}", "{\"a\":\"\\u12\"}", "{\"a\":\"\\uD83D\\uDE00\"}",
        "{\"a\":\"\\uD83D\"}", "{\"a\":\"\\uD83Dx\"}", "{\"a\":\"\\uDE00\"}",
        "{\"a\":\"\\uD83D\\u0041\"}", "{\"a\":\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"}",
        "{\"a\":\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"}", "{\"a\":\"\xC0\xAF\"}",
        "{\"a\":\"\xE0\x80\x80\"}", "{\"a\":\"\xED\xA0\x80\"}", "{\"a\":\"\xF4\x90\x80\x80\"}",
        "{\"a\":\"\xF5\x80\x80\x80\"}", "{\"a\":\"\xC3\"}", "{\"a\":\"\x80\"}",
        std::string("{\"a\":1}\0", 8), std::string("{\"a\":1} \0 x", 11),
        std::string("{\"a\":\0}", 7), "{\"a\":[" + deep + "]}", "{\"a\":[" + tooDeep + "]}",
        "[1]", "\"x\"",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 40));
        auto parsed = platform::jsonObjectWithData(text);
        auto member = platform::jsonObjectMemberArray(text, "a");
        // Having a value means that the whole text is valid and its top level is an object; "[1]"
        // parses but still gives none.
        EXPECT_EQ(member.has_value(), parsed && parsed->is_object());
        if (member && parsed) {
            auto a = parsed->find("a");
            // A missing member, or one of another kind, is no refusal: the result is there with
            // `found` false.
            EXPECT_EQ(member->found, a != parsed->end() && a->is_array());
            if (member->found) {
                EXPECT_EQ(member->elements.size(), a->size());
            }
        }
    }

    // The last of a key given twice, escapes in keys read, nested keys and texts not members.
    const std::string text =
        R"({"logins":[9], "x":{"logins":[8]}, "y":"\"logins\":[7]", "log\u0069ns" : [ 1, )"
        R"({"id":2,"a":[3]} ,"s,]" ,[] ], "z":[]})";
    auto member = platform::jsonObjectMemberArray(text, "logins");
    ASSERT_TRUE(member && member->found);
    std::vector<std::string> elements;
    // Elements are pairs of offsets into `text`, the end exclusive and the blanks around them left
    // out. They mean something only together with the same text.
    for (auto [b, e] : member->elements) elements.push_back(text.substr(b, e - b));
    EXPECT_EQ(elements, (std::vector<std::string>{"1", R"({"id":2,"a":[3]})", R"("s,]")", "[]"}));
    // The range of the member itself takes in both brackets.
    EXPECT_EQ(text.substr(member->begin, member->end - member->begin),
              R"([ 1, {"id":2,"a":[3]} ,"s,]" ,[] ])");
    EXPECT_EQ(platform::jsonElement(text, member->elements[1])->dump(), R"({"id":2,"a":[3]})");
    // The later value replaces the earlier one even when it is not an array, so nothing is found
    // here. In the next line the later array is found, but empty.
    EXPECT_FALSE(platform::jsonObjectMemberArray(R"({"logins":[1],"logins":{}})", "logins")->found);
    EXPECT_FALSE(platform::jsonObjectMemberArray(R"({"logins":[1],"logins":[]})", "logins")
                     ->elements.size());

    // Elements cut out keep the separators of the ones that stay, and the rest of the text.
    struct Cut {
        // One flag for each element, in order; `left` is the array text expected afterwards.
        // Dropping the first element also takes the comma behind it, and dropping the last takes
        // the comma before it. With all four gone only the two outer blanks remain between the
        // brackets.
        std::vector<bool> drop;
        const char* left;
    } const cuts[] = {
        {{false, false, false, false}, R"([ 1, {"id":2,"a":[3]} ,"s,]" ,[] ])"},
        {{true, false, false, false}, R"([ {"id":2,"a":[3]} ,"s,]" ,[] ])"},
        {{false, true, false, true}, R"([ 1 ,"s,]" ])"},
        {{false, false, false, true}, R"([ 1, {"id":2,"a":[3]} ,"s,]" ])"},
        {{true, true, true, true}, R"([  ])"},
    };
    // What lies around the array must survive byte for byte, including the earlier "logins":[9]
    // that the later key overrides.
    const std::string before = text.substr(0, member->begin);
    const std::string after = text.substr(member->end);
    for (const Cut& cut : cuts) {
        SCOPED_TRACE(cut.left);
        const std::string cutText = platform::jsonWithoutElements(text, *member, cut.drop);
        EXPECT_EQ(cutText, before + cut.left + after);
        // Shows that no stray comma was left behind, as the parser refuses those.
        EXPECT_TRUE(platform::jsonObjectWithData(cutText));
    }
}

// 1 and 1.0 count as equal and members may come in any order, but the order of array elements
// matters, and the text "1" differs from the number 1.
TEST(JSONTest, EqualityInContentIgnoresMemberOrder) {
    auto a = platform::jsonObjectWithData(R"({"id":1,"x":{"p":[1,2],"q":"s"}})");
    auto b = platform::jsonObjectWithData(R"({"x":{"q":"s","p":[1.0,2]},"id":1})");
    auto c = platform::jsonObjectWithData(R"({"x":{"q":"s","p":[2,1]},"id":1})");
    EXPECT_TRUE(platform::jsonEqual(*a, *b));
    EXPECT_FALSE(platform::jsonEqual(*a, *c));
    EXPECT_FALSE(platform::jsonEqual(JSONValue("1"), JSONValue(1)));
}

class JSONFileTest : public testsupport::TempRootTest {
  protected:
    // The fault is set through a free function and outlives the fixture object, so it is cleared
    // here, however the test ended, before it can reach another one.
    void TearDown() override {
        platform::setAtomicWriteFault(nullptr);
        TempRootTest::TearDown();
    }
};

TEST_F(JSONFileTest, AnAtomicWriteKeepsTheModeAndAFailedOneTheOldFile) {
    const std::string path = home() + "/logins.json";
    writeFile(path, "old");
    chmod(path, 0640);
    struct stat before {};
    // ::stat is the plain system call and needs the real location from host(); the fixture's
    // helpers take the path as the tested code sees it.
    ASSERT_EQ(::stat(host(path).c_str(), &before), 0);
    ASSERT_TRUE(platform::writeDataAtomically(path, "new"));
    EXPECT_EQ(read(path), "new");
    struct stat after {};
    ASSERT_EQ(::stat(host(path).c_str(), &after), 0);
    // The mask removes the file type from st_mode. 0640 differs from the 0600 a fresh file gets
    // below, so it can only have come from the old file.
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_NE(after.st_ino, before.st_ino);  // replaced, not written in place

    platform::setAtomicWriteFault([](const std::string&) { return ENOSPC; });
    platform::Error error;
    EXPECT_FALSE(platform::writeDataAtomically(path, "lost", &error));
    EXPECT_EQ(read(path), "new");
    // Must be cleared before the next write, which is expected to succeed.
    platform::setAtomicWriteFault(nullptr);

    ASSERT_TRUE(platform::writeDataAtomically(home() + "/fresh.json", "{}"));
    struct stat fresh {};
    ASSERT_EQ(::stat(host(home() + "/fresh.json").c_str(), &fresh), 0);
    EXPECT_EQ(fresh.st_mode & 07777, 0600u);
    // Missing parent folders are not created; the write fails.
    EXPECT_FALSE(platform::writeDataAtomically(home() + "/no/such/folder.json", "{}"));
}

}  // namespace

// The streaming writer writes what nlohmann's dump writes (replacing text that is not UTF-8),
// compact and indented, whatever the buffer's boundaries.
TEST(JsonWriterTest, WritesWhatTheLibraryDumpWrites) {
    using Json = nlohmann::ordered_json;
    // Besides escapes, these hold the ways UTF-8 can be broken: a lone continuation byte,
    // sequences cut short, overlong forms, an encoded surrogate and code points past U+10FFFF. The
    // text with a NUL is given its length of 15 so that it is not cut there.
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
    const std::vector<double> numbers = {0.0,  -0.0,   1.0,    0.5,     0.30000001192092896,
                                         1e15, 1e16,   123456789012345.6, 1.5e-5, 0.0001,
                                         -2.25, 1e300, 5e-324, 100.0};
    // ordered_json keeps members as inserted, so the order here must match the order of the calls
    // on the writer below.
    Json doc = Json::object();
    doc["texts"] = texts;
    doc["numbers"] = numbers;
    // nlohmann reads a brace list of pairs that each begin with a text as an object, and {1, -2,
    // true, nullptr} as an array.
    doc["mixed"] = {{"a", Json::array()}, {"b", Json::object()}, {"c", {1, -2, true, nullptr}},
                    {"d", std::numeric_limits<std::uint64_t>::max()}};
    for (bool pretty : {false, true}) {
        std::string written;
        {
            // The inner block ends the writer's life before `written` is compared. No flush is
            // called, so anything still buffered has to arrive by then.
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
        // -1 asks for the compact form and 2 for that indentation. Without the replace handler
        // dump would throw on the broken texts. The writer ends its document with a newline, which
        // dump does not add.
        EXPECT_EQ(written, doc.dump(pretty ? 2 : -1, ' ', false, Json::error_handler_t::replace) +
                               "\n")
            << (pretty ? "indented" : "compact");
    }
}
