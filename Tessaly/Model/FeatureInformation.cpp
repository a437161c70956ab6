/*
 * Builds a feature by moving its texts, icon, categories and attachment into place, while the
 * module is kept only as a weak pointer. The categories are stored as given; nothing here points
 * them back to this feature.
 */
#include "Tessaly/Model/FeatureInformation.h"

#include <utility>

#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/ModuleInformation.h"

namespace tessaly {

FeatureInformation::FeatureInformation(
    Int finderID, Int state, Image icon, std::string title, std::string description,
    std::vector<std::shared_ptr<CategoryInformation>> categoryInfo,
    const std::shared_ptr<ModuleInformation>& moduleInfo, std::any attachInfomation)
    : state(state),
      icon(std::move(icon)),
      title(std::move(title)),
      description(std::move(description)),
      categoryInfo(std::move(categoryInfo)),
      attachInfomation(std::move(attachInfomation)),
      finderID_(finderID),
      moduleInfo_(moduleInfo) {}

}  // namespace tessaly
