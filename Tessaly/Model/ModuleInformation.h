#pragma once
// One module of the catalogue. It owns its features; each feature points back to it weakly
// (FeatureInformation::moduleInfo()), so whoever holds the module keeps the whole tree alive and
// dropping the last outside reference frees it.

#include <memory>
#include <string>
#include <vector>

#include "Tessaly/Model/Common.h"

namespace platform {
class PlistDict;
}

namespace tessaly {

class ModuleInformation {
  public:
    ModuleInformation(Int finderID, std::string title, std::string type, Image image,
                      std::string description, std::string version,
                      std::vector<std::shared_ptr<FeatureInformation>> featureInfo);

    ModuleInformation(const ModuleInformation&) = delete;
    ModuleInformation& operator=(const ModuleInformation&) = delete;

    // Position in the catalogue. Behind accessors like on every tree record.
    Int finderID() const { return finderID_; }
    void setFinderID(Int value) { finderID_ = value; }

    std::string title;
    std::string type;
    Image image;
    std::string description;
    std::string version;
    // Downward and owning: the module's features.
    std::vector<std::shared_ptr<FeatureInformation>> featureInfo;

    // Loads the module catalogue (a property list; by default the main bundle's
    // Feature.plist) into a linked tree, ascending by finderID. A file that cannot be read or
    // whose root is not a dictionary gives an empty list (and a log entry); malformed elements
    // are skipped.
    static std::vector<std::shared_ptr<ModuleInformation>> getModule(
        const std::string& moduleFile = defaultModuleFile());
    // The same from a catalogue already read (its root dictionary), for a caller that reads
    // the file itself.
    static std::vector<std::shared_ptr<ModuleInformation>> getModule(
        const platform::PlistDict& root);
    // Every "file://~/" becomes "file:///Users/<login>/".
    static std::string updateModuleURL(const std::string& url);
    static std::string defaultModuleFile();

  private:
    Int finderID_;
};

}  // namespace tessaly
