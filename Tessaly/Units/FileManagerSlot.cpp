/*
 * Keeps one replaceable file manager behind a guard and falls back to the platform's default while
 * the slot is empty.
 */
#include "Tessaly/Units/FileManagerSlot.h"

#include "Platform/Base/Guarded.h"
#include "Platform/Foundation/FileManager.h"

namespace tessaly {
namespace {

platform::Guarded<std::shared_ptr<platform::FileManager>>& slot() {
    // Never deleted, so code that runs during static destruction can still reach it.
    static auto* s = new platform::Guarded<std::shared_ptr<platform::FileManager>>();
    return *s;
}

}  // namespace

std::shared_ptr<platform::FileManager> fileManager() {
    auto manager = slot().get();
    return manager ? manager : platform::FileManager::defaultManager();
}

void setFileManager(std::shared_ptr<platform::FileManager> fileManager) {
    slot().set(std::move(fileManager));
}

}  // namespace tessaly
