#pragma once
// Option values, paths and look-ups shared by the host's commands, and their one error exit.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Tessaly/Model/Common.h"

namespace tessaly {
class FeatureInformation;
class ModuleInformation;
}  // namespace tessaly

namespace host {

// Writes "tessaly-host: MESSAGE" on standard error and gives the exit status.
int fail(const std::string& message, int status = 2);

// A whole decimal integer; nullopt for a missing value or anything else.
std::optional<tessaly::Int> parseInteger(const std::optional<std::string>& text);
// A finite, non-negative number of seconds; nullopt otherwise.
std::optional<double> parseSeconds(const std::optional<std::string>& text);

// "999 B", or "1.5 KB (1500 bytes)" and so on in powers of 1000.
std::string formatBytes(tessaly::Int64 n);

// The first feature of the catalogue whose finderID is `id`.
std::shared_ptr<tessaly::FeatureInformation> featureWithID(
    const std::vector<std::shared_ptr<tessaly::ModuleInformation>>& modules, tessaly::Int id);

// A path given on the command line is a host path. Inside the root it becomes the logical path
// under it; outside, its folder is read as it is (the application's own files).
std::string logicalFromCommandLine(const std::string& hostPath, bool isFolder);

// The value of a --select-path option as the logical path of the entry it names; nullopt when
// the value names no path. Every clean command reads its paths through this.
std::optional<std::string> selectPathFromCommandLine(const std::optional<std::string>& text);

// Loads the catalogue from FILE (a host path) or the bundle's Feature.plist. On failure the
// one-line reason is in *error.
std::optional<std::vector<std::shared_ptr<tessaly::ModuleInformation>>> loadCatalogue(
    const std::string& hostFile, std::string* error);

}  // namespace host
