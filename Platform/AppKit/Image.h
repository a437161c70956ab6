#pragma once
// A cheap immutable image value: empty, or a name and/or a file path. Icons are never decoded.

#include <memory>
#include <optional>
#include <string>

namespace platform {

class Image {
public:
    Image() = default;  // the empty image: no content, zero size

    static Image withName(const std::string& name, const std::string& path = {});
    static Image withContentsOfFile(const std::string& path);

    // The platform's named-image look-up: the main bundle's resources first (Bundle), then
    // the names registered with registerNamed (system images). nullopt when nothing matches.
    static std::optional<Image> named(const std::string& name);
    static void registerNamed(const std::string& name, const Image& image);
    static void clearRegisteredNames();

    bool isEmpty() const { return !data_; }
    std::string name() const { return data_ ? data_->name : std::string(); }
    std::string path() const { return data_ ? data_->path : std::string(); }

    bool operator==(const Image& o) const {
        return data_ == o.data_ || (data_ && o.data_ && data_->name == o.data_->name &&
                                    data_->path == o.data_->path);
    }

private:
    struct Data {
        std::string name;
        std::string path;
    };
    std::shared_ptr<const Data> data_;
};

}  // namespace platform
