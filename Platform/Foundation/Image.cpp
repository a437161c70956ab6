/*
 * Builds image values and looks them up by name. The factories with content go through Image::of,
 * which makes the shared Data block that copies then point to. Only withContentsOfFileDecoded
 * reads pixels; the name and path factories merely record strings, so a missing file goes
 * unnoticed there. Registered names live in one process-wide map behind a mutex.
 */
#include "Platform/Foundation/Image.h"

#include <map>
#include <mutex>

#include "Platform/Base/PathParts.h"
#include "Platform/Foundation/Bundle.h"
#include "Platform/Imaging/BitmapImageRep.h"
#include "Platform/Imaging/ImageDecoder.h"

namespace platform {
namespace {

std::mutex& registryMutex() {
    static std::mutex m;  // guards the named images (registry)
    return m;
}
std::map<std::string, Image>& registry() {
    static std::map<std::string, Image> r;
    return r;
}

}  // namespace

// Data is filled in before the image takes it over; afterwards it is reached only as const, so
// copies can share it.
Image Image::of(std::string name, std::string path, std::shared_ptr<const BitmapImageRep> rep) {
    auto* data = new Data;
    data->name = std::move(name);
    data->path = std::move(path);
    data->rep = std::move(rep);
    Image img;
    img.data_ = CountedPointer<const Data>::adopt(data);
    return img;
}

Image Image::withName(const std::string& name, const std::string& path) {
    return of(name, path, nullptr);
}

Image Image::withContentsOfFile(const std::string& path) {
    return withName(std::string(lastComponent(path)), path);
}

std::optional<Image> Image::withContentsOfFileDecoded(const std::string& path) {
    auto bitmap = decodeImageFile(path);
    if (!bitmap) return std::nullopt;
    // Named like the undecoded image, by the last component of the path.
    return of(withContentsOfFile(path).name(), path,
              BitmapImageRep::fromBitmap(std::move(*bitmap)));
}

Image Image::withRepresentation(std::shared_ptr<const BitmapImageRep> rep) {
    if (!rep) return Image();
    return of({}, {}, std::move(rep));
}

double Image::sizeWidth() const {
    return data_ && data_->rep ? data_->rep->sizeWidth() : 0;
}

double Image::sizeHeight() const {
    return data_ && data_->rep ? data_->rep->sizeHeight() : 0;
}

std::optional<Image> Image::named(const std::string& name) {
    if (name.empty()) return std::nullopt;
    // Asked before the lock is taken, so a bundle resource hides a registered image of the same
    // name.
    if (auto path = Bundle::main().pathForImageResource(name)) return withName(name, *path);
    std::lock_guard<std::mutex> lock(registryMutex());
    auto it = registry().find(name);
    if (it != registry().end()) return it->second;
    return std::nullopt;
}

// Replaces an earlier entry; images already handed out keep their old content.
void Image::registerNamed(const std::string& name, const Image& image) {
    std::lock_guard<std::mutex> lock(registryMutex());
    registry()[name] = image;
}

void Image::clearRegisteredNames() {
    std::lock_guard<std::mutex> lock(registryMutex());
    registry().clear();
}

}  // namespace platform
