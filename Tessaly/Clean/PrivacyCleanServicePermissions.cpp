// Resetting the ticked application permissions, on the caller's thread, one tccutil run per
// ticked service.
#include "Platform/Foundation/Bundle.h"
#include "Tessaly/Clean/PrivacyCleanService.h"
#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/CheckState.h"
#include "Tessaly/Model/Enumerations.h"
#include "Tessaly/Model/FileInformation.h"
#include "Tessaly/Scan/Privacy/PrivacyScanService.h"
#include "Tessaly/Units/PermissionReset.h"

namespace tessaly {

PrivacyCleanService::CleanResult PrivacyCleanService::cleanApplicationPermission(
    const std::shared_ptr<CategoryInformation>& applicationCategory) {
    using Name = PrivacyScanService::AppPermissionsName;
    constexpr Int kDeleting = tessaly::rawValue(DeleteStatus::Deleteing);
    constexpr Int kDeleteSuccess = tessaly::rawValue(DeleteStatus::DeleteSuccess);
    constexpr Int kDeleteError = tessaly::rawValue(DeleteStatus::DeleteError);

    std::vector<std::shared_ptr<FileInformation>> failed;
    if (!applicationCategory) return {PrivacyDeleteEnum::Success, failed};
    for (const auto& item : applicationCategory->childrens) {
        if (!item) continue;
        // The identifier in its own case, as the bundle on disk has it now.
        auto bundle = platform::Bundle::bundleWithURL(item->url);
        std::optional<std::string> identifier = bundle ? bundle->bundleIdentifier() : std::nullopt;
        const bool usable = identifier && PermissionReset::isUsableBundleIdentifier(*identifier);
        for (const auto& row : item->childrens) {
            if (!row || checkState(*row) != CheckState::checked) continue;
            row->deleteStatus = kDeleting;
            // A permission that cannot be reset is still there: the row failed.
            const Name* name = std::any_cast<Name>(&row->attachInformation);
            const std::string service = name ? PrivacyScanService::getCateogoryName(*name) : "";
            if (usable && !service.empty() && PermissionReset::reset(service, *identifier)) {
                row->deleteStatus = kDeleteSuccess;
                continue;
            }
            row->deleteStatus = kDeleteError;
            failed.push_back(row);
        }
    }
    sortCategory(applicationCategory);
    return {failed.empty() ? PrivacyDeleteEnum::Success : PrivacyDeleteEnum::Fail,
            std::move(failed)};
}

}  // namespace tessaly
