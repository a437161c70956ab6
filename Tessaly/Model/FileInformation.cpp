#include "Tessaly/Model/FileInformation.h"

#include <charconv>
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

// Every entry of a scan is made and renumbered through here: the numbers go through a stack
// buffer, and a renumbered entry reuses its text's storage.
void FileInformation::updateHashValueString() {
    char numbers[3 * 21];  // three 64-bit integers of at most 20 characters, each with its ':'
    char* const end = numbers + sizeof numbers;
    char* p = numbers;
    for (Int64 number : {Int64{finderID_}, Int64{parentFinderID}, size}) {
        // Always fits; the check keeps every write provably inside the buffer.
        auto [next, ec] = std::to_chars(p, end - 1, number);
        if (ec != std::errc()) {
            break;
        }
        p = next;
        *p++ = ':';
    }
    const std::string& text = url.absoluteString();
    hashValueString_.clear();
    hashValueString_.reserve(static_cast<size_t>(p - numbers) + text.size());
    hashValueString_.append(numbers, p);
    hashValueString_ += text;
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
