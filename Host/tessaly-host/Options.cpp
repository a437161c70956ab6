#include "Options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "Tessaly/Model/FeatureInformation.h"
#include "Tessaly/Model/ModuleInformation.h"

namespace host {

std::optional<tessaly::Int> parseInteger(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    long long n = std::strtoll(text->c_str(), &end, 10);
    if (*end != 0 || errno == ERANGE) return std::nullopt;
    return static_cast<tessaly::Int>(n);
}

std::optional<double> parseSeconds(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    char* end = nullptr;
    double s = std::strtod(text->c_str(), &end);
    if (*end != 0 || !(s >= 0) || !std::isfinite(s)) return std::nullopt;
    return s;
}

std::shared_ptr<tessaly::FeatureInformation> featureWithID(
    const std::vector<std::shared_ptr<tessaly::ModuleInformation>>& modules, tessaly::Int id) {
    for (const auto& m : modules)
        for (const auto& f : m->featureInfo)
            if (f->finderID() == id) return f;
    return nullptr;
}

}  // namespace host
