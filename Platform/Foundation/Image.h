#pragma once
// A cheap immutable image value: empty, or a name and/or a file path. Icons are never decoded.
// An image may also carry pixels (a decoded file or a drawn image) as one bitmap
// representation.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Base/CountedPointer.h"

namespace platform {

class BitmapImageRep;

class Image {
  public:
    Image() = default;  // the empty image: no content, zero size

    static Image withName(const std::string& name, const std::string& path = {});
    static Image withContentsOfFile(const std::string& path);

    // The platform's named-image look-up: the main bundle's resources first (Bundle), then
    // the names registered with registerNamed (system images). nullopt when nothing matches.
    static std::optional<Image> named(const std::string& name);
    // Loads and decodes an image file (a logical path); nullopt when it holds no decodable image.
    static std::optional<Image> withContentsOfFileDecoded(const std::string& path);
    // An image of the representation, with the representation's size; empty for null.
    static Image withRepresentation(std::shared_ptr<const BitmapImageRep> rep);
    static void registerNamed(const std::string& name, const Image& image);
    static void clearRegisteredNames();

    bool isEmpty() const { return !data_; }
    std::string name() const { return data_ ? data_->name : std::string(); }
    std::string path() const { return data_ ? data_->path : std::string(); }
    std::shared_ptr<const BitmapImageRep> representation() const {
        return data_ ? data_->rep : nullptr;
    }
    // Stands in for the TIFF data of the image: the representation it is read back as. Null for
    // images without pixels (named icons, empty images).
    std::shared_ptr<const BitmapImageRep> TIFFRepresentation() const { return representation(); }
    double sizeWidth() const;  // in points; 0 without pixels
    double sizeHeight() const;

    bool operator==(const Image& o) const {
        return data_ == o.data_ || (data_ && o.data_ && data_->name == o.data_->name &&
                                    data_->path == o.data_->path && data_->rep == o.data_->rep);
    }

  private:
    // Shared by the image's copies through one counted pointer, so an image in a record costs
    // one pointer.
    struct Data {
        mutable std::atomic<uint32_t> refs{1};
        std::string name;
        std::string path;
        std::shared_ptr<const BitmapImageRep> rep;
    };
    static Image of(std::string name, std::string path, std::shared_ptr<const BitmapImageRep> rep);

    CountedPointer<const Data> data_;
};

}  // namespace platform
