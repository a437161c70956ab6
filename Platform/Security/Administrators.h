#pragma once
// For whom a root helper acts: root and the administrators, the members of one group of the
// system's group database. The group is a setting of each helper's settings file; by default it
// is the first of "admin", "wheel" and "sudo" the system has.

#include <sys/types.h>

#include <optional>
#include <string>

#include "Platform/Encoding/PropertyList.h"

namespace platform {

class XPCConnection;

// The settings-file key naming the administrators' group (a text).
inline constexpr const char* kAdministratorsGroupSetting = "AdministratorsGroup";

// The group named, or with an empty name the first of "admin", "wheel", "sudo" that exists;
// nullopt when there is none (then only root is an administrator).
std::optional<gid_t> administratorsGroup(const std::string& name = {});

// The group a helper's settings name under kAdministratorsGroupSetting (the default group when
// the key is absent). A value that is not a text names no group, with *why.
std::optional<gid_t> administratorsGroupOf(const PlistDict& settings, std::string* why = nullptr);

// True for uid 0, and for the account of uid when the group is its primary group or lists it
// as a member. An uid without an account belongs to no group.
bool isAdministrator(uid_t uid, std::optional<gid_t> group);

// The same for the peer of a server-side connection (its SO_PEERCRED uid); *why says who was
// refused.
bool peerIsAdministrator(const XPCConnection& connection, std::optional<gid_t> group,
                         std::string* why = nullptr);

// The check of both helpers: the group is the one their settings file (a logical path, read as
// rooted::trustedSettings reads it) names. The file is read for each check, so a user taken out
// of the group is refused from then on; a file others could have written is not read and the
// default group holds.
bool peerIsAdministrator(const XPCConnection& connection, const std::string& settingsFile,
                         std::string* why = nullptr);
// The same check for an account by uid (the helpers' listeners give these accounts their
// connection slots first).
bool accountIsAdministrator(uid_t uid, const std::string& settingsFile);

// What a peer refused by this check is told.
inline constexpr const char* kNotAnAdministratorRefusal = "not an administrator";

}  // namespace platform
