/*
 * Decides whether an account, or the peer of a connection, counts as an administrator. A group is
 * settled first, from the settings or from a list of usual names, and then looked for among the
 * account's groups. Uid 0 passes without any group, so when none can be settled only root remains.
 */
#include "Platform/Security/Administrators.h"

#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "Platform/Launchd/RootedFiles.h"
#include "Platform/System/UserIdentity.h"
#include "Platform/XPC/XPCConnection.h"

namespace platform {
namespace {

// sysconf gives -1 when the system states no size, and 16384 is used then.
std::vector<char> lookupBuffer() {
    long size = ::sysconf(_SC_GETGR_R_SIZE_MAX);
    return std::vector<char>(size > 0 ? static_cast<size_t>(size) : 16384);
}

// The entry's strings point into buf, so they hold only until buf is reused or freed; callers here
// take just gr_gid.
std::optional<group> findGroup(const std::string& name, std::vector<char>& buf) {
    group entry{};
    group* found = nullptr;
    while (true) {
        int rc = ::getgrnam_r(name.c_str(), &entry, buf.data(), buf.size(), &found);
        // ERANGE means the entry did not fit. From 16384 (2^14) the buffer doubles at most ten
        // times, up to 2^24 bytes; after that the group counts as not found.
        if (rc == ERANGE && buf.size() < (std::size_t(1) << 24)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || !found) return std::nullopt;
        return entry;
    }
}

}  // namespace

std::optional<gid_t> administratorsGroup(const std::string& name) {
    std::vector<char> buf = lookupBuffer();
    if (!name.empty()) {
        // c_str() would end at the NUL, and "admin\0x" would be looked up as "admin".
        if (name.find('\0') != std::string::npos) return std::nullopt;
        auto found = findGroup(name, buf);
        return found ? std::optional<gid_t>(found->gr_gid) : std::nullopt;
    }
    // The first name that exists wins: with both wheel and sudo present, membership of sudo alone
    // does not count.
    for (const char* candidate : {"admin", "wheel", "sudo"})
        if (auto found = findGroup(candidate, buf)) return found->gr_gid;
    return std::nullopt;
}

std::optional<gid_t> administratorsGroupOf(const PlistDict& settings, std::string* why) {
    const PlistValue* named = settings.find(kAdministratorsGroupSetting);
    if (!named) return administratorsGroup();
    const std::string* name = named->asString();
    // A setting that is present but unusable gives no group rather than the default ones, which
    // apply only when it is absent.
    if (!name || name->empty()) {
        if (why) *why = std::string("\"") + kAdministratorsGroupSetting + "\" is not a group name";
        return std::nullopt;
    }
    auto group = administratorsGroup(*name);
    if (!group && why) *why = "there is no group \"" + *name + "\"";
    return group;
}

bool isAdministrator(uid_t uid, std::optional<gid_t> group) {
    if (uid == 0) return true;
    // uid -1 stands for an unknown user and matches no group.
    if (!group || uid == static_cast<uid_t>(-1)) return false;
    auto groups = groupsOfAccount(uid);
    return groups && std::find(groups->begin(), groups->end(), *group) != groups->end();
}

bool peerIsAdministrator(const XPCConnection& connection, std::optional<gid_t> group,
                         std::string* why) {
    auto peer = connection.peerIdentity();
    if (peer && isAdministrator(peer->uid, group)) return true;
    if (why)
        *why = peer ? "uid " + std::to_string(peer->uid) + " is not an administrator"
                    : std::string("the peer's user is unknown");
    return false;
}

namespace {

// Without usable settings the default groups apply, and *fault may say why.
std::optional<gid_t> groupOfSettings(const std::string& settingsFile, std::string* fault) {
    auto settings = rooted::trustedSettings(settingsFile, fault);
    return settings ? administratorsGroupOf(*settings, fault) : administratorsGroup();
}

}  // namespace

bool accountIsAdministrator(uid_t uid, const std::string& settingsFile) {
    // Root is answered before the settings file is read.
    if (uid == 0) return true;
    std::string fault;
    return isAdministrator(uid, groupOfSettings(settingsFile, &fault));
}

bool peerIsAdministrator(const XPCConnection& connection, const std::string& settingsFile,
                         std::string* why) {
    std::string fault;
    auto group = groupOfSettings(settingsFile, &fault);
    // The group is an optional, so this picks the overload above, which writes *why on refusal.
    if (peerIsAdministrator(connection, group, why)) return true;
    // Adds the settings problem to that reason, as in: uid 1000 is not an administrator (there is
    // no group "ops").
    if (why && !fault.empty()) *why += " (" + fault + ")";
    return false;
}

}  // namespace platform
