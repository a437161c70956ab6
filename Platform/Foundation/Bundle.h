#pragma once
// The application bundle: identifier, Info.plist values, resource paths and named images.
// The host sets the main bundle; inside the library it is the application's.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/Encoding/PropertyList.h"
#include "Platform/Foundation/URL.h"

namespace platform {

class Bundle {
  public:
    // A bundle at a folder (an ".app" with Contents/Info.plist and Contents/Resources, or a flat
    // folder holding Info.plist and its resources).
    explicit Bundle(std::string bundlePath);

    // Bundle(url:): null when nothing exists at the URL's path or it is not a folder (a link
    // to a folder counts as the folder). Any folder opens; one without an Info.plist has no
    // identifier.
    static std::shared_ptr<const Bundle> bundleWithURL(const URL& url);
    static std::shared_ptr<const Bundle> bundleWithPath(const std::string& path);

    // The main bundle: set by the host or a test; until then a bundle with no path, no
    // identifier and no resources.
    static std::shared_ptr<const Bundle> mainBundle();
    // The main bundle as a reference: one that is replaced stays alive for the process.
    static const Bundle& main();
    static void setMain(const std::string& bundlePath);
    static void setMain(std::shared_ptr<const Bundle> bundle);

    const std::string& bundlePath() const { return path_; }
    std::optional<std::string> bundleIdentifier() const;
    // Why an Info.plist that is there was not read (too large, malformed, a list of shared
    // values that expands without bound); empty when it was read or is missing. Info.plist is
    // read under PlistLimits::outsideList().
    const std::string& infoRefusal() const { return info().refusal; }
    const PlistDict& infoDictionary() const { return info().values; }
    const PlistValue* objectForInfoDictionaryKey(const std::string& key) const {
        return info().values.find(key);
    }
    std::string resourcePath() const;
    // The folder of the frameworks the application carries ("Contents/Frameworks", or
    // "Frameworks" of a flat folder), whether or not it exists; none for a bundle without a path.
    std::optional<URL> privateFrameworksURL() const;

    // Path of "<name>.<type>" among the resources, when such a file exists.
    std::optional<std::string> pathForResource(const std::string& name,
                                               const std::string& type) const;
    // Path of an image resource of that name (png, icns, tiff, jpg, jpeg, pdf).
    std::optional<std::string> pathForImageResource(const std::string& name) const;

  private:
    // Whether the resources folder may hold the file: its names are listed once, at the first
    // look-up, so that the names it lacks (most of a catalogue's images) need no look-up on disk.
    bool mayHoldResource(const std::string& file) const;

    // Info.plist, read at the first look at it: a run that never asks spares the parse (and the
    // property-list library's loading).
    struct Info {
        std::once_flag read;
        PlistDict values;
        std::string refusal;
    };
    const Info& info() const;

    struct ResourceNames;
    std::string path_;
    std::string resources_;
    std::string infoPath_;
    std::shared_ptr<Info> info_ = std::make_shared<Info>();
    std::shared_ptr<ResourceNames> resourceNames_;
};

}  // namespace platform
