#pragma once
// Tests that mount: each runs its body in a child process of its own, with a mount namespace
// of its own whose mounts are private, so nothing it mounts is seen by the machine or by
// another test, and nothing outlives the child's namespace.
//
//   TEST_F(SomeTempRootTest, ...) {
//       WITH_PRIVATE_MOUNTS({
//           mkdir("/Users/alice/Library/Caches/app/mnt");
//           ASSERT_TRUE(testsupport::bindMount(root(), "/Users/alice/elsewhere",
//                                              "/Users/alice/Library/Caches/app/mnt"));
//           ... the code under test, EXPECT_... as usual ...
//       });
//   }
//
// The child is the test program started again for this test alone (GoogleTest's "threadsafe"
// death-test style): it runs the test from its start, fixture and all, in a fresh process with
// no other thread, so anything the body uses (the dispatch pool, a helper it spawns) works as in
// any test. Its TempRoot lies inside the parent's. The body's failures are printed by the
// child and fail the test in the parent. Where this machine refuses a namespace or a mount, the
// test is skipped with the reason.
//
// The binds a body makes are detached when the body ends, however it ends (an ASSERT_ that
// returns early included), before the child exits; and TempRoot's cleanup detaches any mount
// it meets instead of entering it. So a failed row never leaves a mount whose source a cleanup
// then empties.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tests/support/TempRoot.h"

namespace testsupport {

// Why a child here could not have private mounts (no namespace, no mount permission); nullopt
// when it can. Found once per process, by a child that tries.
std::optional<std::string> mountsRefused();

// In the child: a mount namespace of its own with every mount private, then body, then the
// binds it made detached; exits 0 when body recorded no failure, 1 otherwise (failures written
// to standard error). Never returns.
[[noreturn]] void runWithPrivateMounts(const std::function<void()>& body);

// Binds the folder or file `source` onto `target` (logical paths in root, both present and of
// one kind, both inside the root after links are resolved). Only inside runWithPrivateMounts;
// elsewhere, or when the mount fails, it records a failure and returns false.
bool bindMount(const TempRoot& root, std::string_view source, std::string_view target);

// Mounts a volume of its own, of that many bytes, on the folder `target` (a logical path in
// root, present, inside the root after links are resolved): what is written there beyond its
// size fails with ENOSPC. Detached with the binds. Only inside runWithPrivateMounts.
bool mountSmallVolume(const TempRoot& root, std::string_view target, std::size_t bytes);

// The death-test style set to "threadsafe" for its lifetime.
class ThreadsafeChildren {
  public:
    ThreadsafeChildren();
    ~ThreadsafeChildren();
    ThreadsafeChildren(const ThreadsafeChildren&) = delete;
    ThreadsafeChildren& operator=(const ThreadsafeChildren&) = delete;

  private:
    std::string saved_;
};

}  // namespace testsupport

// Runs the braced body in a child with private mounts (see above); skips the test where
// mounting is refused.
#define WITH_PRIVATE_MOUNTS(...)                                                              \
    do {                                                                                      \
        if (auto mountsRefused_ = ::testsupport::mountsRefused())                             \
            GTEST_SKIP() << "mounting is refused here: " << *mountsRefused_;                  \
        ::testsupport::ThreadsafeChildren threadsafeChildren_;                                \
        const std::function<void()> privateMountsBody_ = [&]() __VA_ARGS__;                   \
        EXPECT_EXIT(::testsupport::runWithPrivateMounts(privateMountsBody_),                  \
                    ::testing::ExitedWithCode(0), "");                                        \
    } while (0)
