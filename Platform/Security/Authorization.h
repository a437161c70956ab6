#pragma once
// Authorization references. A right is granted when the process runs as root, or when the test
// policy grants it; otherwise it is denied (there is no one to ask for an administrator's
// password). Rights are not told apart by name: whatever right is asked for is granted or
// denied as a whole.
//
// A reference created with rights and kAuthorizationFlagExtendRights, or extended later with
// AuthorizationCopyRights, is "granted"; SMJobBless requires such a reference.

#include <cstddef>
#include <cstdint>

namespace platform {

using OSStatus = std::int32_t;
using AuthorizationFlags = std::uint32_t;

inline constexpr OSStatus errAuthorizationSuccess = 0;
inline constexpr OSStatus errAuthorizationInvalidSet = -60001;
inline constexpr OSStatus errAuthorizationInvalidRef = -60002;
inline constexpr OSStatus errAuthorizationDenied = -60005;
inline constexpr OSStatus errAuthorizationCanceled = -60006;
inline constexpr OSStatus errAuthorizationInteractionNotAllowed = -60007;
inline constexpr OSStatus errAuthorizationInternal = -60008;

inline constexpr AuthorizationFlags kAuthorizationFlagDefaults = 0;
inline constexpr AuthorizationFlags kAuthorizationFlagInteractionAllowed = 1u << 0;
inline constexpr AuthorizationFlags kAuthorizationFlagExtendRights = 1u << 1;
inline constexpr AuthorizationFlags kAuthorizationFlagPartialRights = 1u << 2;
inline constexpr AuthorizationFlags kAuthorizationFlagDestroyRights = 1u << 3;
inline constexpr AuthorizationFlags kAuthorizationFlagPreAuthorize = 1u << 4;

// The right to install a privileged helper (ServiceManagement's name for it).
inline constexpr const char* kSMRightBlessPrivilegedHelper =
    "com.apple.ServiceManagement.blesshelper";

struct AuthorizationItem {
    const char* name = nullptr;
    std::size_t valueLength = 0;
    void* value = nullptr;
    std::uint32_t flags = 0;
};

struct AuthorizationItemSet {
    std::uint32_t count = 0;
    AuthorizationItem* items = nullptr;
};

using AuthorizationRights = AuthorizationItemSet;
using AuthorizationEnvironment = AuthorizationItemSet;

struct AuthorizationOpaqueRef;
using AuthorizationRef = AuthorizationOpaqueRef*;

// Creates a reference. With rights and kAuthorizationFlagExtendRights the rights are asked for
// at once: errAuthorizationDenied (or errAuthorizationCanceled) and no reference when they are
// not granted. An item without a name is errAuthorizationInvalidSet.
OSStatus AuthorizationCreate(const AuthorizationRights* rights,
                             const AuthorizationEnvironment* environment, AuthorizationFlags flags,
                             AuthorizationRef* authorization);

// Asks for rights on an existing reference (the authorizedRights out-parameter of the platform
// is left out: no caller reads it).
OSStatus AuthorizationCopyRights(AuthorizationRef authorization, const AuthorizationRights* rights,
                                 const AuthorizationEnvironment* environment,
                                 AuthorizationFlags flags);

OSStatus AuthorizationFree(AuthorizationRef authorization, AuthorizationFlags flags);

// True for a live reference that holds granted rights.
bool authorizationIsGranted(AuthorizationRef authorization);

// Test policy, process-wide.
enum class AuthorizationTestPolicy {
    system,      // granted when the process runs as root, denied otherwise
    grant,       // every request for rights is granted
    deny,        // every request for rights is denied (errAuthorizationDenied)
    cancel,      // the user cancels (errAuthorizationCanceled)
    failCreate,  // AuthorizationCreate itself fails (errAuthorizationInternal)
};
void setAuthorizationTestPolicy(AuthorizationTestPolicy policy);
AuthorizationTestPolicy authorizationTestPolicy();

// References created and not yet freed (for tests that check every one is freed).
std::size_t authorizationLiveReferenceCount();

}  // namespace platform
