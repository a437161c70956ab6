#pragma once
// The property lists a privileged helper tool carries with it: its information list and its
// launchd job list.
//
// Rule: when the tool is an ELF file with a section named ".info_plist" (resp.
// ".launchd_plist"), the section's bytes are the list (XML or binary). Otherwise the list is the
// sidecar file next to the tool, "<tool>.info.plist" (resp. "<tool>.launchd.plist"). A section
// that is present but does not hold a dictionary counts as a malformed list; the sidecar is not
// consulted then.

#include <cerrno>
#include <optional>
#include <string>

#include "Platform/Base/Result.h"
#include "Platform/Encoding/PropertyList.h"

namespace platform {

inline constexpr const char* kInfoPlistSection = ".info_plist";
inline constexpr const char* kLaunchdPlistSection = ".launchd_plist";

enum class EmbeddedPlistKind { info, launchd };

// The bytes of a named section of an ELF image (32 or 64 bit, either byte order); nullopt when
// the image is not ELF, is malformed, or has no such section with contents in the file.
std::optional<std::string> elfSectionContents(const std::string& image,
                                              const std::string& sectionName);

// The dictionary of a tool's list. It fails with kMalformedEmbeddedPlist when a section or a
// sidecar is there but holds no dictionary, otherwise (ENOENT, or the error of looking for the
// sidecar) when neither is there.
using EmbeddedPlistResult = Result<PlistDict>;
inline constexpr int kMalformedEmbeddedPlist = EBADMSG;

// The tool's list by the rule above; image holds the tool's bytes, toolPath its logical path.
EmbeddedPlistResult embeddedPlist(const std::string& image, const std::string& toolPath,
                                  EmbeddedPlistKind kind);

// The list of the program running in this process: its image read through /proc/self/exe (the
// executable actually running, whatever path started it), its sidecar beside the executable's
// logical path. An executable outside the file-system root has no sidecar.
EmbeddedPlistResult runningProgramPlist(EmbeddedPlistKind kind);

}  // namespace platform
