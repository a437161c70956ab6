#include "Tessaly/Model/FileInformation.h"

#include <charconv>
#include <memory>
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
    : parentFinderID(parentFinderID),
      size(size),
      date(date),
      url(std::move(url)),
      icon(std::move(icon)),
      title(title),
      attachInformation(std::move(attachInformation)),
      childrens(std::move(childrens)),
      state(static_cast<std::int32_t>(state)),
      fileKind(static_cast<std::int32_t>(fileKind)),
      levelInt(static_cast<std::int32_t>(levelInt)),
      canDelete(canDelete),
      removeCategory(removeCategory),
      finderID_(finderID),
      parentCategoryInfo_(parentCategoryInfo),
      parentFileInfo_(parentFileInfo) {
    updateHashValueString();
}

FileInformation::~FileInformation() {
    delete hashValueString_.load(std::memory_order_relaxed);
}

void FileInformation::setFinderID(Int value) {
    finderID_ = value;
    updateHashValueString();
}

// Every entry of a scan is made and renumbered through here, so it only notes the fields. A text
// already written is rewritten in place: a reference to it stays good.
void FileInformation::updateHashValueString() {
    hashParentFinderID_ = parentFinderID;
    hashSize_ = size;
    hashURL_.note(url);
    if (std::string* text = hashValueString_.load(std::memory_order_acquire))
        writeHashValueString(*text);
}

const std::string& FileInformation::hashValueString() const {
    std::string* text = hashValueString_.load(std::memory_order_acquire);
    if (text) return *text;
    auto made = std::make_unique<std::string>();
    writeHashValueString(*made);
    // Of two first readers at once, one text is kept and the other dropped.
    if (hashValueString_.compare_exchange_strong(text, made.get(), std::memory_order_acq_rel,
                                                 std::memory_order_acquire))
        return *made.release();
    return *text;
}

// The numbers go through a stack buffer.
void FileInformation::writeHashValueString(std::string& out) const {
    char numbers[3 * 21];  // three 64-bit integers of at most 20 characters, each with its ':'
    char* const end = numbers + sizeof numbers;
    char* p = numbers;
    for (Int64 number : {Int64{finderID_}, Int64{hashParentFinderID_}, hashSize_}) {
        // Always fits; the check keeps every write provably inside the buffer.
        auto [next, ec] = std::to_chars(p, end - 1, number);
        if (ec != std::errc()) {
            break;
        }
        p = next;
        *p++ = ':';
    }
    const std::string_view text = hashURL_.absoluteString();
    out.clear();
    out.reserve(static_cast<size_t>(p - numbers) + text.size());
    out.append(numbers, p);
    out += text;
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
