/*
 * Builds a module by moving in its texts, image and features. It sets no links back from the
 * features, so loadModule starts with an empty list and adds features already linked to the
 * module.
 */
#include "Tessaly/Model/ModuleInformation.h"

#include <utility>

#include "Tessaly/Model/FeatureInformation.h"

namespace tessaly {

ModuleInformation::ModuleInformation(Int finderID, std::string title, std::string type, Image image,
                                     std::string description, std::string version,
                                     std::vector<std::shared_ptr<FeatureInformation>> featureInfo)
    : title(std::move(title)),
      type(std::move(type)),
      image(std::move(image)),
      description(std::move(description)),
      version(std::move(version)),
      featureInfo(std::move(featureInfo)),
      finderID_(finderID) {}

}  // namespace tessaly
