/*
 * Checks where LogService puts its file, who may read it and the exact text of its entries.
 * Construction makes the folder and file, and logging only appends, so entries are lost quietly
 * when the home is missing or the file has been removed. Folder and file are named after the main
 * bundle's identifier, and Tessaly in the cases that set no bundle.
 */
#include "Tessaly/Units/LogService.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "Platform/Foundation/Bundle.h"
#include "Platform/System/UserIdentity.h"
#include "tests/support/TempRoot.h"

using tessaly::LogService;
using Level = LogService::LogLevel;

namespace {

const char* kLogFile =
    "/Users/alice/Library/Application Support/Tessaly/TessalyFrameworkLog.txt";

class LogServiceTest : public testsupport::TempRootTest {};

}  // namespace

TEST_F(LogServiceTest, SetUpCreatesFolderAndPrivateFile) {
    LogService log;
    EXPECT_EQ(log.logPath().path(), kLogFile);
    ASSERT_TRUE(exists(kLogFile));
    struct stat st;
    ASSERT_EQ(::stat(host(kLogFile).c_str(), &st), 0);
    // The mask drops the file-type bits; what remains lets only the owner read and write.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read(kLogFile), "");
}

// The log lies in the home; a login name without one gets no folder and no file.
TEST_F(LogServiceTest, NoHomeIsMadeForTheLog) {
    // The path depends on the login name, so this must come before the service is made. The name
    // is process-wide and is put back below.
    platform::setUserName("nobody-here");
    {
        LogService log;
        log.log(Level::Info, "lost");
    }
    platform::setUserName("alice");
    EXPECT_FALSE(exists("/Users/nobody-here"));
}

TEST_F(LogServiceTest, ExistingFileIsKept) {
    writeFile(kLogFile, "old entry\n");
    LogService log;
    log.log(Level::Info, "new");
    // rfind from position 0 matches only at the start, so the old text is still first and the new
    // entry follows it directly.
    EXPECT_EQ(read(kLogFile).rfind("old entry\n<", 0), 0u);
}

TEST_F(LogServiceTest, EntryFormat) {
    LogService log;
    log.log(Level::Info, "System Scan Start");
    log.log(Level::Debug, "");
    log.log(Level::Info, "two\nlines \xC3\xA9");
    std::string text = read(kLogFile);
    // Message text goes in unescaped: an empty one leaves just the header, and one with a line
    // break spans two lines.
    std::regex re(
        "<\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}:Info>:System Scan Start\n"
        "<\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}:Debug>:\n"
        "<\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}:Info>:two\nlines \xC3\xA9\n");
    EXPECT_TRUE(std::regex_match(text, re)) << text;
}

TEST_F(LogServiceTest, DictionaryEntryPutsEachPairOnItsOwnLine) {
    LogService log;
    log.logDict(Level::Info, {{"a", "1"}, {"b", "2"}});
    log.logDict(Level::Info, {});
    std::string text = read(kLogFile);
    // Each pair is a line break, key:value and another line break, which leaves a blank line
    // between pairs.
    std::regex re("<[-0-9 :]{19}:Info>:\na:1\n\nb:2\n\n<[-0-9 :]{19}:Info>:\n");
    EXPECT_TRUE(std::regex_match(text, re)) << text;
}

TEST_F(LogServiceTest, RemovedFileIsNotRecreated) {
    LogService log;
    root().remove(kLogFile);
    log.log(Level::Info, "lost");
    EXPECT_FALSE(exists(kLogFile));
}

TEST_F(LogServiceTest, BundleIdentifierNamesFolderAndFile) {
    mkdir("/Applications/Klarevo.app/Contents/Resources");
    writeFile("/Applications/Klarevo.app/Contents/Info.plist",
              "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
              "<string>com.velmora.Klarevo</string></dict></plist>");
    // The main bundle is shared by the whole process, so it is saved here and restored after the
    // log is gone.
    auto saved = platform::Bundle::mainBundle();
    platform::Bundle::setMain("/Applications/Klarevo.app");
    {
        LogService log;
        EXPECT_EQ(log.logPath().path(),
                  "/Users/alice/Library/Application Support/com.velmora.Klarevo/"
                  "com.velmora.KlarevoFrameworkLog.txt");
    }
    platform::Bundle::setMain(saved);
}

TEST(LogLevelTest, RawValues) {
    // Raw values must match exactly, including case.
    EXPECT_EQ(LogService::LogLevelFromRawValue("Info"), Level::Info);
    EXPECT_EQ(LogService::LogLevelFromRawValue("Debug"), Level::Debug);
    EXPECT_EQ(LogService::LogLevelFromRawValue("info"), std::nullopt);
    EXPECT_EQ(LogService::LogLevelFromRawValue("DEBUG"), std::nullopt);
    EXPECT_EQ(LogService::rawValue(Level::Info), "Info");
}
