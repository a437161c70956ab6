#include "Tessaly/Model/FileInformation.h"

#include <utility>

#include "Tessaly/Model/CategoryInformation.h"

namespace tessaly {

FileInformation::FileInformation(Int state, Int finderID, Int parentFinderID, std::string title,
                                 Image icon, Int64 size, Date date, URL url,
                                 std::string_view /*description*/, bool canDelete,
                                 bool removeCategory, std::any attachInformation,
                                 std::vector<std::shared_ptr<FileInformation>> childrens,
                                 const std::shared_ptr<CategoryInformation>& parentCategoryInfo,
                                 Int fileKind, Int levelInt,
                                 const std::shared_ptr<FileInformation>& parentFileInfo)
    : state(state),
      parentFinderID(parentFinderID),
      title(std::move(title)),
      icon(std::move(icon)),
      size(size),
      date(date),
      url(std::move(url)),
      canDelete(canDelete),
      removeCategory(removeCategory),
      attachInformation(std::move(attachInformation)),
      childrens(std::move(childrens)),
      fileKind(fileKind),
      levelInt(levelInt),
      finderID_(finderID),
      parentCategoryInfo_(parentCategoryInfo),
      parentFileInfo_(parentFileInfo) {
    updateHashValueString();
}

void FileInformation::setFinderID(Int value) {
    finderID_ = value;
    updateHashValueString();
}

void FileInformation::updateHashValueString() {
    hashValueString_ = std::to_string(finderID_) + ':' + std::to_string(parentFinderID) + ':' +
                       std::to_string(size) + ':' + url.absoluteString();
}

std::size_t FileInformation::hashValue() const {
    std::size_t h = 0;
    auto feed = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    feed(std::hash<Int>()(finderID_));
    feed(std::hash<Int>()(parentFinderID));
    feed(std::hash<Int64>()(size));
    feed(std::hash<URL>()(url));
    return h;
}

bool operator==(const FileInformation& a, const FileInformation& b) {
    return a.finderID() == b.finderID() && a.parentFinderID == b.parentFinderID &&
           a.size == b.size && a.url == b.url;
}

}  // namespace tessaly
