#pragma once
// `tessaly-host clean`: scan, check what was asked, clean, print the finish.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessaly {
class ModuleInformation;
}

namespace host {

extern const char* const kCleanUsage;

// Gives the module catalogue, or nullopt with the one-line reason in *error.
using CatalogueLoader =
    std::function<std::optional<std::vector<std::shared_ptr<tessaly::ModuleInformation>>>(
        std::string* error)>;

// Turns a folder named on the command line into the logical path the scanners take.
using FolderMapper = std::function<std::string(const std::string& commandLinePath)>;

int commandClean(const std::vector<std::string>& args, const CatalogueLoader& loadCatalogue,
                 const FolderMapper& folder);

}  // namespace host
