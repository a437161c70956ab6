/*
 * Checks the overwriting of a single file: three passes in place, 0xFF, random bytes and zeros,
 * then a read-back that must find only zeros. A result is one pair, TRUE or FALSE with a text
 * naming the step that failed. The final content alone cannot show what the earlier passes wrote,
 * so the tests watch through the step hook, which sees each step before it happens and can make it
 * fail by returning an errno. The hook is global to the process and often captures a test's
 * locals, so it is cleared in TearDown as well.
 */
#include "Tessaly/ToolKits/ShredFileService.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "Platform/Foundation/SecureOverwrite.h"
#include "tests/support/TempRoot.h"

namespace {

using platform::OverwriteStep;
using tessaly::ShredFileService;

// 25 MiB, 25 * 1024 * 1024. From this size on, the random pass is expected to repeat one 256-byte
// block instead of being random throughout.
constexpr std::int64_t kThreshold = 26214400;

class ShredFileServiceTest : public testsupport::TempRootTest {
  protected:
    // A fatal assertion leaves a test early, with its hook still set and pointing at dead locals,
    // so the hook is cleared here too.
    void TearDown() override {
        platform::setOverwriteStepHook({});
        TempRootTest::TearDown();
    }

    std::string file(const std::string& name) { return home() + "/Documents/" + name; }

    // The single pair of the result, as (key, text).
    static std::pair<std::string, std::string> outcome(const ShredFileService::ShredResult& r) {
        EXPECT_EQ(r.size(), 1u);
        if (r.empty()) return {};
        return {r.begin()->first, r.begin()->second ? *r.begin()->second : "<null>"};
    }
    static ShredFileService::ShredResult shred(const std::string& path) {
        return ShredFileService(platform::URL::fileURLWithPath(path, false)).shredFile();
    }

    // lstat does not follow links, so a link is described as itself; the refusal test relies on
    // that to see that its link is still one.
    struct stat hostStat(const std::string& logical) {
        struct stat st {};
        EXPECT_EQ(::lstat(host(logical).c_str(), &st), 0) << logical;
        return st;
    }
};

// How many of the bytes are b, a run at a time: std::count, unoptimised in test code, was most
// of this suite's time over its 25 MB files.
std::int64_t countOf(const std::string& bytes, unsigned char b) {
    const char c = static_cast<char>(b);
    const std::string run(4096, c);
    const char* at = bytes.data();
    const char* const end = at + bytes.size();
    std::int64_t n = 0;
    while (at < end) {
        const auto left = static_cast<std::size_t>(end - at);
        // A full run of 4096 matching bytes is counted in one step. Otherwise memchr finds the
        // next match and the scan goes on just behind it, so mixed data is still counted exactly.
        if (left >= run.size() && std::memcmp(at, run.data(), run.size()) == 0) {
            n += static_cast<std::int64_t>(run.size());
            at += run.size();
            continue;
        }
        const void* next = std::memchr(at, c, left);
        if (!next) break;
        ++n;
        at = static_cast<const char*>(next) + 1;
    }
    return n;
}

// What a pass left in the file, checked while the pass waits at its sync.
void expectPass(int pass, const std::string& bytes, std::int64_t size) {
    ASSERT_EQ(static_cast<std::int64_t>(bytes.size()), size) << "pass " << pass;
    if (pass == 0) {
        EXPECT_EQ(countOf(bytes, 0xFF), size) << "pass 1";
    } else if (pass == 2) {
        EXPECT_EQ(countOf(bytes, 0), size) << "pass 3";
    } else {
        // A leftover 255 could only come from the first pass, so finding none proves that the
        // random pass covered the whole file.
        EXPECT_EQ(countOf(bytes, 0xFF), 0) << "the random pass never writes 255";
        if (size >= kThreshold) {
            // Rounds down to whole blocks. For 26214401 bytes that is 102400 blocks, 26214400
            // bytes, with a tail of one; at exactly the threshold the tail is empty, which the
            // limit below accepts.
            const std::int64_t blockBytes = size / 256 * 256;
            for (std::int64_t at = 256; at < blockBytes; at += 256)
                ASSERT_EQ(std::memcmp(bytes.data() + at, bytes.data(), 256), 0) << "block " << at;
            std::set<char> tail(bytes.begin() + blockBytes, bytes.end());
            EXPECT_LE(tail.size(), 1u) << "one tail byte repeated";
        }
        // Shorter files are left out because few random bytes may well be equal, and a file of one
        // byte always holds a single value.
        if (size >= 256) {
            std::set<char> first(bytes.begin(), bytes.begin() + 256);
            EXPECT_GT(first.size(), 1u) << "random bytes, not a fill";
        }
    }
}

TEST_F(ShredFileServiceTest, ThreePassesInPlaceThenZerosAtEachSize) {
    // One byte, then one below, exactly at and one above the threshold, so both ways of making the
    // random pass and its tail are covered.
    for (std::int64_t size : {std::int64_t{1}, kThreshold - 1, kThreshold, kThreshold + 1}) {
        SCOPED_TRACE("size " + std::to_string(size));
        const std::string path = file("f" + std::to_string(size));
        writeFile(path, size);  // sparse: reads as zeros, so the passes are checked on the way
        const ino_t inode = hostStat(path).st_ino;
        int syncs = 0;
        platform::setOverwriteStepHook([&](OverwriteStep step, const std::string& p, auto) {
            EXPECT_EQ(p, path);
            // Never cut to length zero, not even for a moment.
            EXPECT_EQ(hostStat(path).st_size, size);
            // At the sync the pass has written its data and the next has not begun, so this is the
            // moment to read it back. The counter goes 0, 1, 2 and names the pass to expectPass.
            if (step == OverwriteStep::sync) expectPass(syncs++, read(path), size);
            return 0;
        });
        auto result = shred(path);
        EXPECT_EQ(outcome(result), std::make_pair(std::string("TRUE"), std::string()));
        EXPECT_EQ(syncs, 3);
        struct stat after = hostStat(path);
        EXPECT_EQ(after.st_size, size);
        EXPECT_EQ(after.st_ino, inode);
        platform::setOverwriteStepHook({});
        root().remove(path);
    }
}

TEST_F(ShredFileServiceTest, RefusesWhatItMustNotOverwrite) {
    writeFile(file("target"), "secret");
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        const char* text;
        bool needsRoot = false;
    };
    // The number in a text is the Linux errno: 2 missing, 21 is a directory, 40 a link that is not
    // followed, 31 too many links. Files without a size that can be overwritten give "size error!"
    // instead.
    const std::vector<Case> cases = {
        {"empty", [&](const std::string& p) { writeFile(p, ""); }, "size error!"},
        {"missing", [](const std::string&) {}, "stat 2"},
        {"folder", [&](const std::string& p) { mkdir(p + "/inner"); }, "fopen 21"},
        {"link", [&](const std::string& p) { symlink(p, file("target")); }, "fopen 40"},
        {"fifo", [&](const std::string& p) { ASSERT_EQ(::mkfifo(host(p).c_str(), 0600), 0); },
         "size error!"},
        {"device",
         [&](const std::string& p) {
             ASSERT_EQ(::mknod(host(p).c_str(), S_IFCHR | 0600, makedev(1, 3)), 0) << errno;
         },
         "size error!", true},
        // Another name of the target: overwriting would destroy the target's bytes too.
        {"hard link",
         [&](const std::string& p) {
             ASSERT_EQ(::link(host(file("target")).c_str(), host(p).c_str()), 0) << errno;
         },
         "fopen 31"},
    };
    for (const auto& c : cases) {
        if (c.needsRoot && !testsupport::runningAsRoot()) continue;
        const std::string path = file(c.name);
        c.make(path);
        EXPECT_EQ(outcome(shred(path)), std::make_pair(std::string("FALSE"), std::string(c.text)))
            << c.name;
    }
    EXPECT_EQ(read(file("target")), "secret");
    EXPECT_TRUE(S_ISLNK(hostStat(file("link")).st_mode));
    EXPECT_TRUE(exists(file("folder/inner")));
}

// A failing step ends the run: nothing after it is attempted, and its text is the result.
TEST_F(ShredFileServiceTest, FirstFailureEndsTheRunWithItsText) {
    struct Case {
        OverwriteStep step;
        int pass;  // 0..2 the overwrites, 3 the read-back
        std::int64_t fromOffset;
        int error;
        std::int64_t size;  // 0: a small file with content
        const char* text;
    };
    // In the write, sync and close texts the leading number is 255 for the first pass and 0 for
    // the other two. For kThreshold + 1 bytes, a failure from offset 26214400 on hits the one-byte
    // tail and reads "fwrite-2"; one at the start reads "fwrite-1".
    const std::vector<Case> cases = {
        // A file that cannot be opened for writing keeps its content.
        {OverwriteStep::open, 0, 0, EACCES, 0, "fopen 13"},
        {OverwriteStep::write, 1, 0, ENOSPC, 0, "0-fwrite-1 28"},
        {OverwriteStep::write, 0, kThreshold, ENOSPC, kThreshold + 1, "255-fwrite-2 28"},
        {OverwriteStep::write, 2, 0, ENOSPC, kThreshold + 1, "0-fwrite-1 28"},
        {OverwriteStep::sync, 0, 0, EIO, 0, "255-fdatasync 5"},
        {OverwriteStep::close, 2, 0, EIO, 0, "0-fclose 5"},
        {OverwriteStep::open, 3, 0, EACCES, 0, "fopen r 13"},
        {OverwriteStep::read, 3, 0, EIO, 0, "Verification Data Fail!"},
    };
    const std::string content(1000, 'p');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string path = file("f");
        if (c.size == 0)
            writeFile(path, content);
        else
            writeFile(path, c.size);
        int opens = 0;
        bool failed = false;
        int stepsAfterFailure = 0;
        platform::setOverwriteStepHook(
            [&](OverwriteStep step, const std::string&, std::int64_t offset) {
                if (failed) {
                    ++stepsAfterFailure;
                    return 0;
                }
                // Every pass, and the read-back, starts with an open.
                if (step == OverwriteStep::open) ++opens;
                // The count has already gone up at the pass's own open, so one is taken off: after
                // the first open it is 1 and the pass is 0, and the fourth open is the read-back,
                // 3.
                if (step == c.step && opens - 1 == c.pass && offset >= c.fromOffset) {
                    failed = true;
                    return c.error;
                }
                return 0;
            });
        auto result = shred(path);
        platform::setOverwriteStepHook({});
        EXPECT_TRUE(failed);
        EXPECT_EQ(outcome(result), std::make_pair(std::string("FALSE"), std::string(c.text)));
        // A failed close still hands the descriptor back; no more steps after it.
        EXPECT_EQ(stepsAfterFailure, 0);
        ASSERT_TRUE(exists(path));
        if (c.step == OverwriteStep::open && c.pass == 0) {
            EXPECT_EQ(read(path), content);
        }
        root().remove(path);
    }
}

TEST_F(ShredFileServiceTest, ReadBackCatchesAByteThatIsNotZero) {
    const std::string path = file("f");
    writeFile(path, std::string(5000, 'x'));
    int syncs = 0;
    platform::setOverwriteStepHook([&](OverwriteStep step, const std::string&, auto) {
        if (step == OverwriteStep::sync) ++syncs;
        // Three syncs mean the zero pass is done, so this open belongs to the read-back. The byte
        // changed, at offset 4999, is the last of 5000, which a check that stops short would miss.
        if (step == OverwriteStep::open && syncs == 3) {
            int fd = ::open(host(path).c_str(), O_WRONLY | O_CLOEXEC);
            EXPECT_EQ(::pwrite(fd, "\1", 1, 4999), 1);
            ::close(fd);
        }
        return 0;
    });
    EXPECT_EQ(outcome(shred(path)),
              std::make_pair(std::string("FALSE"), std::string("Verification Data Fail!")));
}

// Slow (three passes over 2 GiB): run with --gtest_also_run_disabled_tests.
TEST_F(ShredFileServiceTest, DISABLED_CoversAFileLargerThanTwoGiBToItsLastByte) {
    // 2147484648 bytes, more than a signed 32-bit number can hold, so an offset or size cut to 32
    // bits would leave the end of the file unwritten.
    const std::int64_t size = (std::int64_t{2} << 30) + 1000;
    const std::string path = file("huge");
    writeFile(path, size);
    int syncs = 0;
    platform::setOverwriteStepHook([&](OverwriteStep step, const std::string&, auto) {
        if (step != OverwriteStep::sync) return 0;
        std::string tail(4096, '\0');
        int fd = ::open(host(path).c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_EQ(::pread(fd, tail.data(), tail.size(), size - 4096), 4096);
        ::close(fd);
        // Only the first pass is checked at the tail, since the sparse file already reads as zeros
        // and 0xFF there can come from nothing but that pass.
        if (syncs == 0) {
            EXPECT_EQ(std::count(tail.begin(), tail.end(), '\xFF'), 4096);
        }
        ++syncs;
        return 0;
    });
    EXPECT_EQ(outcome(shred(path)), std::make_pair(std::string("TRUE"), std::string()));
    EXPECT_EQ(hostStat(path).st_size, size);
}

}  // namespace
