#pragma once
// Option values and look-ups shared by the host's commands.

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

// A whole decimal integer; nullopt for a missing value or anything else.
std::optional<tessaly::Int> parseInteger(const std::optional<std::string>& text);
// A finite, non-negative number of seconds; nullopt otherwise.
std::optional<double> parseSeconds(const std::optional<std::string>& text);

// The first feature of the catalogue whose finderID is `id`.
std::shared_ptr<tessaly::FeatureInformation> featureWithID(
    const std::vector<std::shared_ptr<tessaly::ModuleInformation>>& modules, tessaly::Int id);

}  // namespace host
