#pragma once
// SMJobBless: installs a privileged helper tool carried by the main bundle as a launchd job.
//
// The tool is <main bundle>/Contents/Library/LaunchServices/<label>. Its information list and
// launchd list are read by the rule of EmbeddedPlist.h. On success the tool is copied to
// <root>/Library/PrivilegedHelperTools/<label> (mode 0544, owned by root when the process is
// root) and its launchd list, with "Program" set to the installed tool, is written to
// <root>/Library/LaunchDaemons/<label>.plist (mode 0644); an instance of the job that this
// process started is stopped, so the next connection starts the new tool. Folders are walked
// without following links and both files are replaced atomically.
//
// Failures (error domain kSMErrorDomainLaunchd), checked in this order:
//   kSMErrorInternalFailure (2)    a domain other than kSMDomainSystemLaunchd
//   kSMErrorAuthorizationFailure (4) no reference, or one without granted rights
//   kSMErrorToolNotValid (5)       no main bundle, an unusable label, the tool missing or not a
//                                  regular file, or no usable information list
//   kSMErrorInvalidSignature (3)   the tool's CFBundleIdentifier is not the label
//   kSMErrorJobPlistNotFound (8)   the tool carries no launchd list
//   kSMErrorInvalidPlist (10)      the launchd list is malformed or its Label is not the label
//   kSMErrorInternalFailure (2)    the tool or the list could not be written
// Codes 6, 7 and 9 arise only from the test hook.

#include <optional>
#include <string>

#include "Platform/Base/Error.h"
#include "Platform/Security/Authorization.h"

namespace platform {

inline constexpr const char* kSMDomainSystemLaunchd = "kSMDomainSystemLaunchd";
inline constexpr const char* kSMDomainUserLaunchd = "kSMDomainUserLaunchd";
inline constexpr const char* kSMErrorDomainLaunchd = "CFErrorDomainLaunchd";
inline constexpr const char* kPrivilegedHelperToolsFolder = "/Library/PrivilegedHelperTools";

inline constexpr int kSMErrorInternalFailure = 2;
inline constexpr int kSMErrorInvalidSignature = 3;
inline constexpr int kSMErrorAuthorizationFailure = 4;
inline constexpr int kSMErrorToolNotValid = 5;
inline constexpr int kSMErrorJobNotFound = 6;
inline constexpr int kSMErrorServiceUnavailable = 7;
inline constexpr int kSMErrorJobPlistNotFound = 8;
inline constexpr int kSMErrorJobMustBeEnabled = 9;
inline constexpr int kSMErrorInvalidPlist = 10;

// True on success; false with *outError (domain kSMErrorDomainLaunchd, the code above).
bool SMJobBless(const std::string& domain, const std::string& executableLabel,
                AuthorizationRef authorization, Error* outError);

// Test hook: while set, SMJobBless fails with this code and touches nothing.
void setSMJobBlessFailureForTesting(std::optional<int> code);

}  // namespace platform
