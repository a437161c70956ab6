#include "Tessaly/Model/FileInformation.h"

#include <charconv>
#include <memory>
#include <utility>

#include "Tessaly/Model/CategoryInformation.h"

namespace tessaly {
namespace {

// parentFinderID and size as noted, in one word: the id in the low 20 bits, the size in the
// 44 above, both signed. Nearly every entry's fit (ids of a category or a tree's numbering,
// sizes below 8 TiB).
constexpr int kIdBits = 20;
constexpr Int64 kIdLimit = Int64{1} << (kIdBits - 1);
constexpr Int64 kSizeLimit = Int64{1} << (63 - kIdBits);

bool packable(Int64 parentFinderID, Int64 size) {
    return parentFinderID >= -kIdLimit && parentFinderID < kIdLimit && size >= -kSizeLimit &&
           size < kSizeLimit;
}

std::uint64_t pack(Int64 parentFinderID, Int64 size) {
    const auto id =
        static_cast<std::uint64_t>(parentFinderID) & ((std::uint64_t{1} << kIdBits) - 1);
    return (static_cast<std::uint64_t>(size) << kIdBits) | id;
}

Int64 unpackedID(std::uint64_t word) {
    const auto id = static_cast<Int64>(word << (64 - kIdBits));
    return id >> (64 - kIdBits);
}

Int64 unpackedSize(std::uint64_t word) {
    return static_cast<Int64>(word) >> kIdBits;
}

// The last category an entry of this thread was linked to: entries are made category by
// category, so they share its box.
SharedUpLink<CategoryInformation> linkTo(const std::shared_ptr<CategoryInformation>& category) {
    if (!category) return {};
    thread_local SharedUpLink<CategoryInformation> last;
    if (!last.linksTo(category)) last = SharedUpLink<CategoryInformation>(category);
    return last;
}

}  // namespace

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
      state(static_cast<std::int8_t>(state)),
      fileKind(static_cast<std::int8_t>(fileKind)),
      levelInt(static_cast<std::int32_t>(levelInt)),
      canDelete(canDelete),
      removeCategory(removeCategory),
      url(std::move(url)),
      icon(std::move(icon)),
      title(title),
      attachInformation(std::move(attachInformation)),
      childrens(std::move(childrens)),
      finderID_(finderID),
      parentCategoryInfo_(linkTo(parentCategoryInfo)),
      parentFileInfo_(parentFileInfo) {
    updateHashValueString();
}

FileInformation::~FileInformation() {
    delete hashValueString_.load(std::memory_order_relaxed);
}

void FileInformation::setParentCategoryInfo(const std::shared_ptr<CategoryInformation>& category) {
    parentCategoryInfo_ = linkTo(category);
}

void FileInformation::setFinderID(Int value) {
    finderID_ = value;
    updateHashValueString();
}

// Every entry of a scan is made and renumbered through here, so it only notes the fields. A text
// already written is rewritten in place: a reference to it stays good. Fields too large to note
// in one word have their text written now.
void FileInformation::updateHashValueString() {
    hashURL_.note(url);
    std::string* text = hashValueString_.load(std::memory_order_acquire);
    if (packable(parentFinderID, size)) {
        hashNoted_ = pack(parentFinderID, size);
        if (text) writeText(*text, parentFinderID, size);
        return;
    }
    if (!text) {
        text = new std::string();
        hashValueString_.store(text, std::memory_order_release);
    }
    writeText(*text, parentFinderID, size);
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

void FileInformation::writeHashValueString(std::string& out) const {
    // A text is written whenever the fields are noted, once there is one.
    if (const std::string* text = hashValueString_.load(std::memory_order_acquire)) {
        out = *text;
        return;
    }
    writeText(out, unpackedID(hashNoted_), unpackedSize(hashNoted_));
}

// The numbers go through a stack buffer.
void FileInformation::writeText(std::string& out, Int64 parentID, Int64 noteSize) const {
    char numbers[3 * 21];  // three 64-bit integers of at most 20 characters, each with its ':'
    char* const end = numbers + sizeof numbers;
    char* p = numbers;
    for (Int64 number : {Int64{finderID_}, parentID, noteSize}) {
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
