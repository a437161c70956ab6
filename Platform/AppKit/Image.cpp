/*
 * Builds image values that share one immutable block holding a name, a path and sometimes a
 * decoded bitmap, and keeps a process-wide table of named images. The factories fill a fresh block
 * and hand it to the image, so a copy shares it. A look-up by name asks the main bundle before the
 * table, and the table is touched only under its mutex.
 */
#include "Platform/AppKit/Image.h"

#include <map>
#include <mutex>

#include "Platform/Foundation/Bundle.h"
#include "Platform/Imaging/BitmapImageRep.h"
#include "Platform/Imaging/ImageDecoder.h"

namespace platform {
namespace {

// Built on first use, so a registration made during another file's static initialisation still
// finds a constructed mutex.
std::mutex& registryMutex() {
    static std::mutex m;
    return m;
}
std::map<std::string, Image>& registry() {
    static std::map<std::string, Image> r;
    return r;
}

}  // namespace

Image Image::withName(const std::string& name, const std::string& path) {
    Image img;
    img.data_ = std::make_shared<const Data>(Data{name, path, nullptr});
    return img;
}

Image Image::withContentsOfFile(const std::string& path) {
    auto slash = path.rfind('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    return withName(base, path);
}

std::optional<Image> Image::withContentsOfFileDecoded(const std::string& path) {
    auto bitmap = decodeImageFile(path);
    // Decoding comes first, so a file that fails gives no image instead of one with only a name.
    if (!bitmap) return std::nullopt;
    Image img = withContentsOfFile(path);
    img.data_ = std::make_shared<const Data>(
        Data{img.name(), path, BitmapImageRep::fromBitmap(std::move(*bitmap))});
    return img;
}

Image Image::withRepresentation(std::shared_ptr<const BitmapImageRep> rep) {
    Image img;
    if (rep) img.data_ = std::make_shared<const Data>(Data{{}, {}, std::move(rep)});
    return img;
}

double Image::sizeWidth() const {
    return data_ && data_->rep ? data_->rep->sizeWidth() : 0;
}

double Image::sizeHeight() const {
    return data_ && data_->rep ? data_->rep->sizeHeight() : 0;
}

std::optional<Image> Image::named(const std::string& name) {
    if (name.empty()) return std::nullopt;
    // A bundle resource hides a registered image of the same name, and this path returns without
    // taking the lock.
    if (auto path = Bundle::main().pathForImageResource(name)) return withName(name, *path);
    std::lock_guard<std::mutex> lock(registryMutex());
    auto it = registry().find(name);
    if (it != registry().end()) return it->second;
    return std::nullopt;
}

void Image::registerNamed(const std::string& name, const Image& image) {
    std::lock_guard<std::mutex> lock(registryMutex());
    registry()[name] = image;
}

void Image::clearRegisteredNames() {
    std::lock_guard<std::mutex> lock(registryMutex());
    registry().clear();
}

}  // namespace platform
