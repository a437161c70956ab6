// JSON reading and writing: number kinds, member order, refusals and the atomic file write.
#include "Platform/Foundation/JSON.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/support/TempRoot.h"

namespace {

using platform::JSONValue;

TEST(JSONTest, NumbersKeepTheirKindThroughARoundTrip) {
    auto value = platform::jsonObjectWithData(
        R"({"b":1700000000000,"a":1700000000000.5,"c":[1.0,-3,5.5,"7",true,null],"d":1e3})");
    ASSERT_TRUE(value);
    // Members stay in file order and whole numbers stay whole.
    EXPECT_EQ(
        platform::dataWithJSONObject(*value),
        R"({"b":1700000000000,"a":1700000000000.5,"c":[1.0,-3,5.5,"7",true,null],"d":1000.0})");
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
    for (std::string text :
         {std::string(""), std::string("3"), std::string("\"x\""), std::string("{\"a\":"),
          std::string("{\"a\":\"\xff\"}"), std::string(600, '[') + std::string(600, ']')}) {
        SCOPED_TRACE(text.substr(0, 20));
        EXPECT_FALSE(platform::jsonObjectWithData(text));
    }
    EXPECT_TRUE(platform::jsonObjectWithData("[]"));
    EXPECT_FALSE(platform::dataWithJSONObject(JSONValue(3)));
}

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
    ASSERT_EQ(::stat(host(path).c_str(), &before), 0);
    ASSERT_TRUE(platform::writeDataAtomically(path, "new"));
    EXPECT_EQ(read(path), "new");
    struct stat after {};
    ASSERT_EQ(::stat(host(path).c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_NE(after.st_ino, before.st_ino);  // replaced, not written in place

    platform::setAtomicWriteFault([](const std::string&) { return ENOSPC; });
    platform::Error error;
    EXPECT_FALSE(platform::writeDataAtomically(path, "lost", &error));
    EXPECT_EQ(read(path), "new");
    platform::setAtomicWriteFault(nullptr);

    ASSERT_TRUE(platform::writeDataAtomically(home() + "/fresh.json", "{}"));
    struct stat fresh {};
    ASSERT_EQ(::stat(host(home() + "/fresh.json").c_str(), &fresh), 0);
    EXPECT_EQ(fresh.st_mode & 07777, 0600u);
    EXPECT_FALSE(platform::writeDataAtomically(home() + "/no/such/folder.json", "{}"));
}

}  // namespace
