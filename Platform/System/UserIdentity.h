#pragma once
// Who the process runs as, and the system facts the library asks for.

#include <sys/types.h>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// NSUserName(): the process's login name by default (getpwuid(geteuid())), settable by the
// host or a test so that a test running as root can be "alice".
std::string NSUserName();
void setUserName(const std::string& name);  // "" restores the process's own

uid_t currentUID();  // getuid()

// The account behind NSUserName(): the process's own credentials while no other name is set;
// otherwise the named account's, from the account and group databases (no uid and no groups
// when the name has no account). Read again at most every few seconds.
struct LoginAccount {
    std::string name;
    std::optional<uid_t> uid;
    std::vector<gid_t> groups;
};
LoginAccount loginAccount();

// The groups the kernel would give a process of this account: gid first, then those of the
// group database (only gid when the uid has no account).
std::vector<gid_t> groupsOfAccount(uid_t uid, gid_t gid);
// The same with the account's own primary group first; nullopt when the uid has no account.
std::optional<std::vector<gid_t>> groupsOfAccount(uid_t uid);

// Account name of a uid (getpwuid), nullopt when there is no such account.
std::optional<std::string> accountName(uid_t uid);

// The first user-domain documents directory, "~" expanded: "/Users/<login>/Documents" built
// from NSUserName(), as the application's folders are; settable.
std::string documentsDirectory();
void setDocumentsDirectory(const std::string& path);  // "" restores the default

// The system version test (#available): true for any version by default; a test can set the
// version the process reports.
bool osVersionAtLeast(int major, int minor, int patch = 0);

// The running system's version (NSProcessInfo operatingSystemVersion): the one set with
// setOSVersion, else a version later than any the library asks about, so that by default
// every version-dependent step runs as on a current system.
struct OperatingSystemVersion {
    int majorVersion = 0;
    int minorVersion = 0;
    int patchVersion = 0;
};
OperatingSystemVersion operatingSystemVersion();
void setOSVersion(int major, int minor, int patch = 0);
void resetOSVersion();

}  // namespace platform
