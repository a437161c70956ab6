/*
 * Makes a temporary host folder the platform layer's file-system root, fills it by direct system
 * calls and takes it away again. The constructor points the platform at the folder; after that the
 * helpers turn logical paths into host paths below host_ and record a test failure when a call
 * fails, without stopping the test. The destructor first resets the process-wide platform settings
 * and then hands the folder to wipeAt, which remove() and OutsideFolder also use. The root's path
 * is also kept in an environment variable, through which a death test's child finds its parent's
 * folder.
 */
#include "tests/support/TempRoot.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Platform/FileSystem/FileSystemRoot.h"
#include "Platform/FileSystem/MountIdentity.h"
#include "Platform/Foundation/FileManager.h"
#include "Platform/Foundation/ProtectedLocations.h"
#include "Platform/Foundation/ResourceValues.h"
#include "Platform/Foundation/SearchPaths.h"
#include "Platform/System/UserIdentity.h"

namespace testsupport {
namespace {

// Reads errno, so it must be called right after the failing call, before another one can change
// it.
std::string describe(const char* what, const std::string& path) {
    return std::string(what) + " " + path + ": " + std::strerror(errno);
}

// Opens dirfd/name as a folder without following links, making it writable and searchable
// first when it is not, so that a test's chmod cannot keep anything behind. -1 on failure.
int openToWipe(int dirfd, const char* name) {
    // Without root, a folder of mode 0000 fails here and is opened after the chmod. One of mode
    // 0555 opens at once, but its entries could not be unlinked, which is why the mode is also set
    // on the open descriptor.
    int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        ::fchmodat(dirfd, name, 0700, 0);
        fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return -1;
    }
    ::fchmod(fd, 0700);
    return fd;
}

// Reads through a duplicate because closedir closes the descriptor it was given, while the caller
// still needs fd. The duplicate shares fd's read position, so each descriptor can be listed only
// once; wipeAt opens a fresh one whenever it moves.
std::vector<std::string> namesIn(int fd) {
    std::vector<std::string> names;
    if (DIR* d = ::fdopendir(::dup(fd))) {
        while (struct dirent* e = ::readdir(d)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            names.emplace_back(e->d_name);
        }
        ::closedir(d);
    }
    return names;
}

// A mount on dirfd/name (a bind mount a test made) is taken off, never emptied: its source may
// lie anywhere. Detached (lazily), so a process still using it cannot keep it; what is left
// under the name is the folder or file it was mounted on. False when it cannot be taken off:
// the name is then left as it is.
bool unmountedAt(int dirfd, const char* name, std::uint64_t here) {
    auto item = platform::mountIdAt(dirfd, name);
    // True means the caller may go on. That includes an item whose mount cannot be read, such as a
    // missing one; the caller's own fstatat then deals with it.
    if (!item || !platform::onAnotherMount(here, *item)) return true;
    // umount2 takes no folder descriptor, so the path goes through /proc, which also keeps it
    // short however deep the folder lies.
    const std::string path = "/proc/self/fd/" + std::to_string(dirfd) + "/" + name;
    // Mounts can be stacked on one name, and each call takes off only the top one. The bound of 16
    // keeps the loop finite.
    for (int layer = 0; layer < 16; ++layer) {
        if (::umount2(path.c_str(), MNT_DETACH) != 0) return false;
        item = platform::mountIdAt(dirfd, name);
        if (!item || !platform::onAnotherMount(here, *item)) return true;
    }
    return false;
}

// Takes away everything below dirfd/name without following links or entering a mount. One
// descriptor at a time, going back up by "..", so a chain thousands of folders deep needs no
// more.
void wipeAt(int dirfd, const char* name) {
    struct stat st;
    auto above = platform::mountIdOf(dirfd);
    if (!unmountedAt(dirfd, name, above ? *above : 0)) return;
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
        ::unlinkat(dirfd, name, 0);
        return;
    }
    int fd = openToWipe(dirfd, name);
    if (fd < 0) return;
    // Example: r/a/b holding a file x. The walk enters a and b, so down is {a, b}; it unlinks x,
    // goes up and removes b, goes up and removes a, and with down empty it leaves the loop and
    // removes r through dirfd.
    std::vector<std::string> down;  // names from dirfd/name to the folder fd is open on
    for (;;) {
        bool entered = false;
        auto here = platform::mountIdOf(fd);
        // The listing is dropped as soon as a subfolder is entered. On the way back the folder is
        // listed anew, and what was already removed no longer shows up.
        for (const auto& n : namesIn(fd)) {
            if (!unmountedAt(fd, n.c_str(), here ? *here : 0)) continue;
            if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (!S_ISDIR(st.st_mode)) {
                ::unlinkat(fd, n.c_str(), 0);
                continue;
            }
            // An empty folder goes at once, without being opened; one with entries fails here and
            // is entered.
            if (::unlinkat(fd, n.c_str(), AT_REMOVEDIR) == 0) continue;
            int sub = openToWipe(fd, n.c_str());
            // A folder that cannot be opened is left, and the removal of its parent then fails
            // too.
            if (sub < 0) continue;
            ::close(fd);
            fd = sub;
            down.push_back(n);
            entered = true;
            break;
        }
        if (entered) continue;
        if (down.empty()) break;
        int up = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        if (up < 0) return;
        fd = up;
        // A folder that could not be emptied stays; the one above then stays too.
        if (::unlinkat(fd, down.back().c_str(), AT_REMOVEDIR) != 0) {
            ::close(fd);
            // Going on would list this folder again, enter the same subfolder and never finish.
            return;
        }
        down.pop_back();
    }
    ::close(fd);
    ::unlinkat(dirfd, name, AT_REMOVEDIR);
}

// "/Users/alice" gives i=1, j=6 and makes Users, then i=7, j=12 and makes alice; i=13 ends the
// loop. "/" makes nothing. Folders that already exist are accepted.
void makeFolders(const std::string& hostRoot, const std::string& logical) {
    std::string norm = platform::normalizePath(logical);
    std::string path = hostRoot;
    size_t i = 1;
    while (i <= norm.size()) {
        size_t j = norm.find('/', i);
        if (j == std::string::npos) j = norm.size();
        if (j > i) {
            path += "/" + norm.substr(i, j - i);
            if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
                ADD_FAILURE() << describe("mkdir", path);
        }
        i = j + 1;
    }
}

// "/a/b" gives "/a". For "/a" the slash is at 0 and the cut would be empty, hence the separate
// case.
std::string parentOf(const std::string& logical) {
    std::string norm = platform::normalizePath(logical);
    size_t slash = norm.rfind('/');
    return slash == 0 ? "/" : norm.substr(0, slash);
}

}  // namespace

// Asks for the effective user, the one that counts for chown.
bool runningAsRoot() {
    return ::geteuid() == 0;
}

// Set while a TempRoot lives. A threadsafe death test re-runs its test in a child process that
// dies without tearing down, so a child makes its root inside the parent's, which the parent
// then takes away with its own.
const char kParentRootVariable[] = "TESSALY_TEMPROOT_HOST";

TempRoot::TempRoot(std::string userName) : user_(std::move(userName)) {
    const char* tmp = std::getenv("TMPDIR");
    std::string base = (tmp && *tmp) ? tmp : "/tmp";
    const char* parentRoot = std::getenv(kParentRootVariable);
    // In such a child ownsVariable_ stays false, so the child neither changes the variable nor
    // puts it back.
    if (!GTEST_FLAG_GET(internal_run_death_test).empty() && parentRoot && *parentRoot) {
        base = std::string(parentRoot) + "/.death-test";
        ::mkdir(base.c_str(), 0755);
    } else {
        if (parentRoot) savedParentRoot_ = parentRoot;
        ownsVariable_ = true;
    }
    std::string templ = base + "/tessaly-root-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable buffer ending in a null
    // byte.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back(0);
    if (!::mkdtemp(buf.data())) {
        ADD_FAILURE() << describe("mkdtemp", templ);
        return;
    }
    char real[PATH_MAX];
    // The path is stored with links resolved, as $TMPDIR may run through one. mkdtemp gives mode
    // 0700; the chmod that follows lets other accounts reach what lies inside.
    host_ = ::realpath(buf.data(), real) ? std::string(real) : std::string(buf.data());
    ::chmod(host_.c_str(), 0755);
    if (ownsVariable_) ::setenv(kParentRootVariable, host_.c_str(), 1);
    if (!platform::setFileSystemRoot(host_)) ADD_FAILURE() << "cannot set the root " << host_;
    platform::setUserName(user_);
    const std::string h = home();
    for (const char* sub : {"/Library/Caches", "/Library/Application Support",
                            "/Library/Preferences", "/Documents", "/Pictures", "/.Trash"})
        mkdir(h + sub);
    for (const char* top : {"/Library", "/Applications", "/Volumes", "/usr/bin"}) mkdir(top);
}

TempRoot::~TempRoot() {
    if (ownsVariable_) {
        if (savedParentRoot_)
            ::setenv(kParentRootVariable, savedParentRoot_->c_str(), 1);
        else
            ::unsetenv(kParentRootVariable);
    }
    // These resets come before the early returns below, so they happen even when the folder was
    // never made or its parent cannot be opened.
    platform::setFileSystemRoot("/");
    platform::setUserName("");
    platform::setHomeDirectory("");
    platform::FileManager::setMountedVolumesOverride(std::nullopt);
    platform::resetPackageExtensions();
    platform::setIconProvider({});
    platform::setProductIdentity(std::nullopt);
    // host_ is empty when mkdtemp failed; nothing may be wiped then.
    if (host_.empty() || host_ == "/") return;
    size_t slash = host_.rfind('/');
    std::string parent = slash == 0 ? "/" : host_.substr(0, slash);
    int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    wipeAt(fd, host_.c_str() + slash + 1);
    ::close(fd);
}

// Depth 3 below "/x" gives "/x/d/d/d"; depth 0 puts the leaf in `logical` itself. If a step fails,
// the path of the last folder reached is returned.
std::string TempRoot::deepChain(std::string_view logical, int depth, std::string_view leaf,
                                const std::string& name) {
    std::string path(logical);
    mkdir(path);
    int fd = ::open(host(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        ADD_FAILURE() << describe("open", host(path));
        return path;
    }
    path.reserve(path.size() + (name.size() + 1) * static_cast<size_t>(depth) + 2);
    for (int i = 0; i < depth; ++i) {
        int sub = -1;
        // A folder already there counts as a failure, so a chain cannot be laid over an older one
        // of the same name.
        if (::mkdirat(fd, name.c_str(), 0755) == 0)
            sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(fd);
        if (sub < 0) {
            ADD_FAILURE() << describe("mkdirat", path + "/" + name);
            return path;
        }
        fd = sub;
        path += "/" + name;
    }
    if (!leaf.empty()) {
        int file = ::openat(fd, "f", O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (file < 0 ||
            ::write(file, leaf.data(), leaf.size()) != static_cast<ssize_t>(leaf.size()))
            ADD_FAILURE() << describe("write", path + "/f");
        if (file >= 0) ::close(file);
    }
    ::close(fd);
    return path;
}

OutsideFolder::OutsideFolder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string((tmp && *tmp) ? tmp : "/tmp") + "/tessaly-outside-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back(0);
    if (!::mkdtemp(buf.data())) {
        ADD_FAILURE() << describe("mkdtemp", templ);
        return;
    }
    path_ = buf.data();
}

// Wipes by way of the parent's descriptor, as TempRoot does, so links inside the folder are
// removed and their targets left alone.
OutsideFolder::~OutsideFolder() {
    if (path_.empty()) return;
    size_t slash = path_.rfind('/');
    std::string parent = slash == 0 ? "/" : path_.substr(0, slash);
    int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    wipeAt(fd, path_.c_str() + slash + 1);
    ::close(fd);
}

// A path without a leading slash is taken from the root. The root maps to host_ with no slash at
// the end, which remove() relies on in its comparison.
std::string TempRoot::host(std::string_view logical) const {
    std::string norm = platform::normalizePath(!logical.empty() && logical.front() == '/'
                                                   ? std::string(logical)
                                                   : "/" + std::string(logical));
    return norm == "/" ? host_ : host_ + norm;
}

void TempRoot::writeFile(std::string_view logical, std::string_view contents) {
    std::string path = host(logical);
    makeFolders(host_, parentOf(std::string(logical)));
    // An existing file is emptied and keeps its mode, as 0644 counts only on creation. A link at
    // the end of the path makes the open fail instead of being written through.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        ADD_FAILURE() << describe("open", path);
        return;
    }
    size_t off = 0;
    // write may take only part of the data or be interrupted by a signal, so it goes on from the
    // offset reached.
    while (off < contents.size()) {
        ssize_t w = ::write(fd, contents.data() + off, contents.size() - off);
        if (w < 0) {
            if (errno == EINTR) continue;
            ADD_FAILURE() << describe("write", path);
            break;
        }
        off += static_cast<size_t>(w);
    }
    ::close(fd);
}

// Truncating on open drops older contents, so the whole file reads as zeros.
void TempRoot::writeFile(std::string_view logical, std::int64_t size) {
    std::string path = host(logical);
    makeFolders(host_, parentOf(std::string(logical)));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        ADD_FAILURE() << describe("open", path);
        return;
    }
    if (::ftruncate(fd, size) != 0) ADD_FAILURE() << describe("ftruncate", path);
    ::close(fd);
}

void TempRoot::mkdir(std::string_view logical) {
    makeFolders(host_, std::string(logical));
}

void TempRoot::symlink(std::string_view logical, std::string_view target) {
    std::string t = !target.empty() && target.front() == '/' ? host(target) : std::string(target);
    rawSymlink(logical, t);
}

// The target need not exist. An item already at `logical` is not replaced; that is reported as a
// failure.
void TempRoot::rawSymlink(std::string_view logical, std::string_view hostTarget) {
    std::string path = host(logical);
    makeFolders(host_, parentOf(std::string(logical)));
    if (::symlink(std::string(hostTarget).c_str(), path.c_str()) != 0)
        ADD_FAILURE() << describe("symlink", path);
}

void TempRoot::chown(std::string_view logical, uid_t uid, gid_t gid) {
    std::string path = host(logical);
    if (::lchown(path.c_str(), uid, gid) != 0) ADD_FAILURE() << describe("lchown", path);
}

// Follows a link to its target, unlike chown and setMtime.
void TempRoot::chmod(std::string_view logical, mode_t mode) {
    std::string path = host(logical);
    if (::chmod(path.c_str(), mode) != 0) ADD_FAILURE() << describe("chmod", path);
}

void TempRoot::setMtime(std::string_view logical, const platform::Date& date) {
    std::string path = host(logical);
    double s = date.timeIntervalSince1970();
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(s);
    // The cast rounds toward zero, but tv_nsec may not be negative, so times before 1970 need
    // rounding down: -1.25 becomes -1, then -2, with 750000000 ns added.
    if (static_cast<double>(ts.tv_sec) > s) --ts.tv_sec;
    ts.tv_nsec = static_cast<long>((s - static_cast<double>(ts.tv_sec)) * 1e9);
    // A time just below a whole second, such as -1e-20, can round to a full 1e9 ns, which
    // utimensat would refuse.
    if (ts.tv_nsec > 999999999) ts.tv_nsec = 999999999;
    const struct timespec times[2] = {ts, ts};
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        ADD_FAILURE() << describe("utimensat", path);
}

void TempRoot::writeTool(std::string_view logical, std::string_view script) {
    std::string text(script);
    if (text.rfind("#!", 0) != 0) text = "#!/bin/sh\n" + text;
    writeFile(logical, text);
    // Needed because writeFile creates files without execute permission.
    chmod(logical, 0755);
}

bool TempRoot::exists(std::string_view logical) const {
    struct stat st;
    return ::lstat(host(logical).c_str(), &st) == 0;
}

namespace {

// Takes over fd and closes it. A read error ends the loop like the end of the file, leaving what
// was read so far.
std::string readAllAndClose(int fd) {
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
}

}  // namespace

// An unreadable file gives an empty string with no test failure, unlike TempRoot::read.
std::string hostFileBytes(const std::string& hostPath) {
    int fd = ::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC);
    return fd < 0 ? std::string() : readAllAndClose(fd);
}

std::string TempRoot::read(std::string_view logical) const {
    std::string path = host(logical);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        ADD_FAILURE() << describe("open", path);
        return {};
    }
    return readAllAndClose(fd);
}

// Does nothing, and reports nothing, when the item or its parent is missing.
void TempRoot::remove(std::string_view logical) {
    std::string path = host(logical);
    // The root folder itself is left to the destructor.
    if (path == host_) return;
    size_t slash = path.rfind('/');
    std::string parent = path.substr(0, slash);
    int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    wipeAt(fd, path.c_str() + slash + 1);
    ::close(fd);
}

// The name is asked for here and not in a constructor, where a derived fixture's override would
// not be called yet. A fixture with its own SetUp must call this one before using the helpers,
// since they go through root_.
void TempRootTest::SetUp() {
    root_ = std::make_unique<TempRoot>(fixtureUserName());
}

// Destroys the root, so the helpers must not be used after this call.
void TempRootTest::TearDown() {
    root_.reset();
}

}  // namespace testsupport
