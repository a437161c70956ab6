#pragma once
// A throw-away macOS-like file system for tests.
//
// TempRoot makes a fresh host folder (under $TMPDIR or /tmp), sets it as the platform's
// file-system root and sets NSUserName() to "alice" (or the name given). It creates:
//
//   /Users/<login>/Library/Caches
//   /Users/<login>/Library/Application Support
//   /Users/<login>/Library/Preferences
//   /Users/<login>/Documents
//   /Users/<login>/Pictures
//   /Users/<login>/.Trash
//   /Library  /Applications  /Volumes  /usr/bin
//
// On destruction it restores the root "/" and the process's own user name, clears the
// platform's test overrides it knows of (mount list, package extensions, icon provider) and
// removes the folder, whatever a test left in it (chowned items, sticky folders, no-access
// modes). A mount found on the way (see PrivateMounts.h) is detached, never entered, so a
// cleanup never empties a mount's source. Death tests are fine in either style: the child of a
// "threadsafe" death test makes its root inside the parent's (under "/.death-test"), so nothing is
// left behind when it dies.
//
// The helpers take logical paths ("/Users/alice/x") and act on the host directly, not through
// FileManager, so they can set up what the code under test then reads. Parent folders are made
// as needed. Failures end the test with a GoogleTest failure (ADD_FAILURE) naming the path.
//
// TempRootTest is the same as a GoogleTest fixture: derive test fixtures from it, or use
// TEST_F(TempRootTest, ...) directly; the helpers are forwarded.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Base/Date.h"

namespace testsupport {

// The account tests chown to for "owned by another user" (nobody).
inline constexpr uid_t kNobodyUID = 65534;
inline constexpr gid_t kNogroupGID = 65534;

// The whole content of a file of the host, read in large pieces (a program of the build is tens
// of megabytes); empty when it cannot be read.
std::string hostFileBytes(const std::string& hostPath);

class TempRoot {
  public:
    explicit TempRoot(std::string userName = "alice");
    ~TempRoot();
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    const std::string& hostRoot() const { return host_; }  // canonical host folder
    const std::string& userName() const { return user_; }
    std::string home() const { return "/Users/" + user_; }  // logical

    // Host path of a logical path ("/" gives the root folder itself). ".." cannot leave it.
    std::string host(std::string_view logical) const;

    // A regular file with these contents.
    void writeFile(std::string_view logical, std::string_view contents);
    // A sparse file of this size (ftruncate), so huge sizes cost no disk.
    void writeFile(std::string_view logical, std::int64_t size);
    // A folder with its parents (an existing folder is fine).
    void mkdir(std::string_view logical);
    // `depth` folders named `name`, each inside the one before, below `logical` (made as
    // needed), made by mkdirat relative to the folder above so the chain may reach far past
    // PATH_MAX; with `leaf`, a file "f" holding it at the bottom. Gives the deepest folder's
    // logical path.
    std::string deepChain(std::string_view logical, int depth, std::string_view leaf = {},
                          const std::string& name = "d");
    // A symlink at `logical` to `target`. An absolute target is a logical path and is stored
    // as its host path, so the link resolves inside the root; a relative one is kept as is.
    void symlink(std::string_view logical, std::string_view target);
    // A symlink whose target text is stored exactly (e.g. a host path outside the root).
    void rawSymlink(std::string_view logical, std::string_view hostTarget);
    // lchown: the item itself, never a link's target. gid -1 keeps the group.
    void chown(std::string_view logical, uid_t uid, gid_t gid = static_cast<gid_t>(-1));
    void chmod(std::string_view logical, mode_t mode);
    // Modification (and access) time of the item itself.
    void setMtime(std::string_view logical, const platform::Date& date);
    // An executable fake command-line tool; "#!/bin/sh\n" is put in front unless the text
    // starts with "#!".
    void writeTool(std::string_view logical, std::string_view script);

    bool exists(std::string_view logical) const;  // lstat: a dangling link exists
    std::string read(std::string_view logical) const;
    void remove(std::string_view logical);  // the item and all below it

  private:
    std::string host_;
    std::string user_;
    bool ownsVariable_ = false;
    std::optional<std::string> savedParentRoot_;
};

class TempRootTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // The login name the fixture sets; override in a derived fixture to change it.
    virtual std::string fixtureUserName() const { return "alice"; }

    TempRoot& root() { return *root_; }
    std::string home() const { return root_->home(); }
    std::string host(std::string_view logical) const { return root_->host(logical); }
    void writeFile(std::string_view logical, std::string_view contents) {
        root_->writeFile(logical, contents);
    }
    void writeFile(std::string_view logical, std::int64_t size) { root_->writeFile(logical, size); }
    void mkdir(std::string_view logical) { root_->mkdir(logical); }
    std::string deepChain(std::string_view logical, int depth, std::string_view leaf = {},
                          const std::string& name = "d") {
        return root_->deepChain(logical, depth, leaf, name);
    }
    void symlink(std::string_view logical, std::string_view target) {
        root_->symlink(logical, target);
    }
    void chown(std::string_view logical, uid_t uid, gid_t gid = static_cast<gid_t>(-1)) {
        root_->chown(logical, uid, gid);
    }
    void chmod(std::string_view logical, mode_t mode) { root_->chmod(logical, mode); }
    void setMtime(std::string_view logical, const platform::Date& date) {
        root_->setMtime(logical, date);
    }
    void writeTool(std::string_view logical, std::string_view script) {
        root_->writeTool(logical, script);
    }
    bool exists(std::string_view logical) const { return root_->exists(logical); }
    std::string read(std::string_view logical) const { return root_->read(logical); }

  private:
    std::unique_ptr<TempRoot> root_;
};

// A host folder beside the test roots, outside any of them, for links that point away from the
// root. It is removed with whatever it holds.
class OutsideFolder {
  public:
    OutsideFolder();
    ~OutsideFolder();
    OutsideFolder(const OutsideFolder&) = delete;
    OutsideFolder& operator=(const OutsideFolder&) = delete;
    const std::string& path() const { return path_; }  // host path

  private:
    std::string path_;
};

// chown to another uid needs root (CI runs as root).
bool runningAsRoot();

}  // namespace testsupport

// Skips the current test when not running as root.
#define TEMPROOT_REQUIRE_ROOT()                                    \
    do {                                                           \
        if (!::testsupport::runningAsRoot())                       \
            GTEST_SKIP() << "needs root to chown to another user"; \
    } while (0)
