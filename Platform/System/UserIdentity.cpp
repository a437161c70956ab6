/*
 * Answers who the process is, which groups an account has, where the documents folder lies and
 * which system version to report. Values set by the host or a test live in one State under one
 * mutex and win over what the system says. Account names by uid and the login account each have a
 * cache of about five seconds, and both are filled with no lock held. The group functions share
 * appendAccountGroups and read the databases on each call.
 */
#include "Platform/System/UserIdentity.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace platform {
namespace {

struct State {
    std::mutex m;  // guards the user name, the folders and the version set here
    std::string userName;
    std::string documents;
    bool versionSet = false;
    int major = 0, minor = 0, patch = 0;
};
State& state() {
    static State s;
    return s;
}

}  // namespace

static std::optional<std::string> lookUpAccountName(uid_t uid);

// Scans ask for the owner of every item they take; the account database is re-read at most
// every few seconds rather than once per item.
std::optional<std::string> accountName(uid_t uid) {
    using Clock = std::chrono::steady_clock;
    struct Cache {
        std::mutex m;  // guards filled and names
        Clock::time_point filled;
        std::unordered_map<uid_t, std::optional<std::string>> names;
    };
    // Never deleted, so a thread still running while the process exits can use it.
    static Cache* cache = new Cache();
    {
        std::lock_guard<std::mutex> lock(cache->m);
        // The whole map ages together: an entry lives until five seconds after the last clearing,
        // not after its own insertion. Uids without an account are kept as well, as nullopt.
        if (Clock::now() - cache->filled > std::chrono::seconds(5)) {
            cache->names.clear();
            cache->filled = Clock::now();
        }
        auto it = cache->names.find(uid);
        if (it != cache->names.end()) return it->second;
    }
    // Looked up without the lock, so a slow account database does not hold up threads whose uid is
    // cached. Two threads may look up the same uid; the later result stays.
    auto name = lookUpAccountName(uid);
    std::lock_guard<std::mutex> lock(cache->m);
    cache->names[uid] = name;
    return name;
}

static std::optional<std::string> lookUpAccountName(uid_t uid) {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd pw;
    struct passwd* result = nullptr;
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &result) != 0 || !result) return std::nullopt;
    return std::string(result->pw_name);
}

std::string NSUserName() {
    {
        std::lock_guard<std::mutex> lock(state().m);
        if (!state().userName.empty()) return state().userName;
    }
    // Uses the effective uid, unlike currentUID, which gives the real one. A uid without an
    // account becomes its number as text.
    return accountName(geteuid()).value_or(std::to_string(geteuid()));
}

void setUserName(const std::string& name) {
    std::lock_guard<std::mutex> lock(state().m);
    state().userName = name;
}

uid_t currentUID() {
    return getuid();
}

namespace {

LoginAccount lookUpLoginAccount(const std::string& setName) {
    LoginAccount account;
    if (setName.empty()) {
        account.name = NSUserName();
        account.uid = ::geteuid();
        account.groups.push_back(::getegid());
        const int n = ::getgroups(0, nullptr);
        if (n > 0) {
            std::vector<gid_t> list(static_cast<size_t>(n));
            const int got = ::getgroups(n, list.data());
            // The kernel's list may or may not hold the effective group, which is already first,
            // hence the search. A failed second call gives -1, and the loop then adds nothing.
            for (int i = 0; i < got; ++i)
                if (std::find(account.groups.begin(), account.groups.end(), list[i]) ==
                    account.groups.end())
                    account.groups.push_back(list[i]);
        }
        return account;
    }
    account.name = setName;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwnam_r(setName.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found)
        return account;
    account.uid = found->pw_uid;
    account.groups = groupsOfAccount(found->pw_uid, found->pw_gid);
    return account;
}

}  // namespace

LoginAccount loginAccount() {
    using Clock = std::chrono::steady_clock;
    struct Cache {
        std::mutex m;  // guards the cached login (filled, setName, at and the rest)
        bool filled = false;
        std::string setName;
        Clock::time_point at;
        LoginAccount account;
    };
    static Cache* cache = new Cache();
    std::string setName;
    {
        // Released before lookUpLoginAccount runs: with no name set, that goes through NSUserName,
        // which takes this same non-recursive mutex.
        std::lock_guard<std::mutex> lock(state().m);
        setName = state().userName;
    }
    {
        std::lock_guard<std::mutex> lock(cache->m);
        // A changed name misses the cache at once; a change in the account's groups shows after at
        // most five seconds.
        if (cache->filled && cache->setName == setName &&
            Clock::now() - cache->at < std::chrono::seconds(5))
            return cache->account;
    }
    LoginAccount account = lookUpLoginAccount(setName);
    std::lock_guard<std::mutex> lock(cache->m);
    cache->filled = true;
    cache->setName = setName;
    cache->at = Clock::now();
    cache->account = account;
    return account;
}

std::string documentsDirectory() {
    {
        std::lock_guard<std::mutex> lock(state().m);
        if (!state().documents.empty()) return state().documents;
    }
    return "/Users/" + NSUserName() + "/Documents";
}

void setDocumentsDirectory(const std::string& path) {
    std::lock_guard<std::mutex> lock(state().m);
    state().documents = path;
}

bool osVersionAtLeast(int major, int minor, int patch) {
    std::lock_guard<std::mutex> lock(state().m);
    if (!state().versionSet) return true;
    // Tuples compare from the left: with 14.2.0 set, 14.1.9 passes because the minor number
    // decides, and 15.0.0 does not.
    return std::tie(state().major, state().minor, state().patch) >= std::tie(major, minor, patch);
}

OperatingSystemVersion operatingSystemVersion() {
    std::lock_guard<std::mutex> lock(state().m);
    if (!state().versionSet) return {99, 0, 0};
    return {state().major, state().minor, state().patch};
}

void setOSVersion(int major, int minor, int patch) {
    std::lock_guard<std::mutex> lock(state().m);
    state().versionSet = true;
    state().major = major;
    state().minor = minor;
    state().patch = patch;
}

void resetOSVersion() {
    std::lock_guard<std::mutex> lock(state().m);
    // The three numbers stay behind but are not read while versionSet is false.
    state().versionSet = false;
}

namespace {

// Appends the account's groups from the group database to `groups`, each once, starting the
// list from `gid` (its own primary group when none is given). False when the uid has no account.
bool appendAccountGroups(uid_t uid, std::optional<gid_t> gid, std::vector<gid_t>& groups) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return false;
    // A given gid takes the place of the account's primary group, here and in the getgrouplist
    // calls below.
    const gid_t first = gid.value_or(found->pw_gid);
    if (std::find(groups.begin(), groups.end(), first) == groups.end()) groups.push_back(first);
    int n = 64;
    std::vector<gid_t> list(static_cast<size_t>(n));
    // n goes in as the room and comes out as the number of groups: an account with 70 groups fails
    // with room for 64, sets n to 70, and the second call fits.
    if (::getgrouplist(found->pw_name, first, list.data(), &n) < 0) {
        list.resize(static_cast<size_t>(n));
        if (::getgrouplist(found->pw_name, first, list.data(), &n) < 0) return true;
    }
    // Cuts the unused tail. With 3 groups found, the other 61 entries are zeros and would be added
    // as group 0, root's.
    list.resize(static_cast<size_t>(n));
    for (gid_t g : list)
        if (std::find(groups.begin(), groups.end(), g) == groups.end()) groups.push_back(g);
    return true;
}

}  // namespace

std::vector<gid_t> groupsOfAccount(uid_t uid, gid_t gid) {
    // Put in before the lookup, so gid is still returned when the uid has no account.
    std::vector<gid_t> groups{gid};
    appendAccountGroups(uid, gid, groups);
    return groups;
}

std::optional<std::vector<gid_t>> groupsOfAccount(uid_t uid) {
    std::vector<gid_t> groups;
    if (!appendAccountGroups(uid, std::nullopt, groups)) return std::nullopt;
    return groups;
}

}  // namespace platform
