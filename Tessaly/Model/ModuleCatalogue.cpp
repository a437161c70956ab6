// Loading the module catalogue: modules, features and categories from the application's
// property list, linked into one tree.
#include <algorithm>

#include "Platform/Encoding/PropertyList.h"
#include "Platform/Foundation/Bundle.h"
#include "Platform/System/UserIdentity.h"
#include "Platform/Text/Text.h"
#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/CheckState.h"
#include "Tessaly/Model/Enumerations.h"
#include "Tessaly/Model/FeatureInformation.h"
#include "Tessaly/Model/ModuleInformation.h"
#include "Tessaly/Units/LogService.h"

namespace tessaly {
namespace {

using platform::PlistDict;
using platform::PlistValue;

// A missing key gives null, the same result the loaders test for when a value holds no text, so
// one check covers both.
const std::string* stringAt(const PlistDict& d, const char* key) {
    auto v = d.find(key);
    return v ? v->asString() : nullptr;
}
const Int* integerAt(const PlistDict& d, const char* key) {
    auto v = d.find(key);
    return v ? v->asInteger() : nullptr;
}
const platform::PlistArray* arrayAt(const PlistDict& d, const char* key) {
    auto v = d.find(key);
    return v ? v->asArray() : nullptr;
}

// A name that finds no image gives an empty Image, so a missing picture does not cost the
// catalogue its record; a missing "image" key does.
Image imageNamed(const std::string& name) { return Image::named(name).value_or(Image()); }

// The match is exact, and only these two names have a kind of their own here. Any other text, even
// one that names another case such as "Privacy", gives Common (1).
Int kindFromType(const std::string& type) {
    if (type == "SystemCache") return rawValue(CategoryInfomationKind::SystemCache);
    if (type == "EmailAttachment") return rawValue(CategoryInfomationKind::EmailAttachment);
    return rawValue(CategoryInfomationKind::Common);
}

template <class T>
void sortByFinderID(std::vector<std::shared_ptr<T>>& list) {
    // Stable, so records with equal ids stay in the order they were loaded. The comparison
    // dereferences both pointers: the list must hold no null, which the loaders ensure by pushing
    // only records that loaded.
    std::stable_sort(list.begin(), list.end(),
                     [](const auto& a, const auto& b) { return a->finderID() < b->finderID(); });
}

// Makes a category that has no element of its own in the property list: unchecked, without image,
// URLs or entries.
std::shared_ptr<CategoryInformation> syntheticCategory(const std::string& title, Int finderID,
                                                       CategoryInfomationKind kind,
                                                       const std::shared_ptr<FeatureInformation>& f) {
    return std::make_shared<CategoryInformation>(rawValue(CheckState::unchecked), finderID, title,
                                                 Image(), 0, "", rawValue(kind), std::vector<URL>{},
                                                 std::vector<std::shared_ptr<FileInformation>>{}, f,
                                                 std::any(), 0, false);
}

std::shared_ptr<CategoryInformation> loadCategory(const PlistDict& d,
                                                  const std::shared_ptr<FeatureInformation>& f) {
    auto finder = integerAt(d, "finder");
    auto status = integerAt(d, "status");
    auto title = stringAt(d, "title");
    auto image = stringAt(d, "image");
    auto description = stringAt(d, "description");
    auto type = stringAt(d, "type");
    // All six keys are required, and one missing drops the whole category. "urls" is optional:
    // without it the category is made with an empty list.
    if (!finder || !status || !title || !image || !description || !type) return nullptr;
    std::vector<URL> urls;
    if (auto list = arrayAt(d, "urls")) {
        for (auto& element : *list) {
            // One URL per element: anything that is not a usable text keeps its place as the
            // empty-path URL, which names nothing.
            const std::string* text = nullptr;
            if (auto ud = element.asDict()) text = stringAt(*ud, "url");
            std::optional<URL> url;
            // The home prefix is replaced in the text before it is parsed, so the URL is built
            // from the full path.
            if (text) url = URL::fromString(ModuleInformation::updateModuleURL(*text));
            urls.push_back(url.value_or(URL::fileURLWithPath("")));
        }
    }
    return std::make_shared<CategoryInformation>(
        *status, *finder, *title, imageNamed(*image), 0, *description, kindFromType(*type),
        std::move(urls), std::vector<std::shared_ptr<FileInformation>>{}, f, std::any(), 0, false);
}

std::shared_ptr<FeatureInformation> loadFeature(const PlistDict& d,
                                                const std::shared_ptr<ModuleInformation>& m) {
    auto finder = integerAt(d, "finder");
    auto status = integerAt(d, "status");
    auto image = stringAt(d, "image");
    auto title = stringAt(d, "title");
    auto description = stringAt(d, "description");
    if (!finder || !status || !image || !title || !description) return nullptr;
    // The feature is made with an empty category list because each category takes a pointer to it
    // at construction; categoryInfo is filled at the end.
    auto feature = std::make_shared<FeatureInformation>(
        *finder, *status, imageNamed(*image), *title, *description,
        std::vector<std::shared_ptr<CategoryInformation>>{}, m, std::any());
    // Unlike in a category or a module, "type" may be absent here; the feature then takes the
    // plain branch below.
    std::string type;
    if (auto t = stringAt(d, "type")) type = *t;

    std::vector<std::shared_ptr<CategoryInformation>> categories;
    if (auto list = arrayAt(d, "category")) {
        for (auto& element : *list) {
            auto cd = element.asDict();
            if (!cd) continue;
            if (auto c = loadCategory(*cd, feature)) categories.push_back(std::move(c));
        }
    }
    sortByFinderID(categories);

    // Compared exactly, spelling included. The loaded categories move one level down, under a
    // single "All" category: with three loaded, the feature ends up with one category that has
    // three children at levelInt 1.
    if (type == "LaregeAndOldFiles") {
        auto all = syntheticCategory("All", 0, CategoryInfomationKind::LargeAndOldFileAllSet, feature);
        for (auto& c : categories) c->levelInt = 1;
        all->childrenCateogry = std::move(categories);
        feature->categoryInfo = {all};
    } else if (type == "Uninstaller") {
        // For this type the categories read above are not used: the feature gets three made here,
        // numbered 0, 1 and 2 in title order.
        std::vector<std::shared_ptr<CategoryInformation>> synthetic;
        Int i = 0;
        for (const char* title : {"All", "Unused", "Leftovers"}) {
            auto c = syntheticCategory(title, i++, CategoryInfomationKind::App, feature);
            c->childrenCateogry = std::vector<std::shared_ptr<CategoryInformation>>{};
            synthetic.push_back(std::move(c));
        }
        feature->categoryInfo = std::move(synthetic);
    } else {
        feature->categoryInfo = std::move(categories);
    }
    return feature;
}

std::shared_ptr<ModuleInformation> loadModule(const PlistDict& d) {
    auto finder = integerAt(d, "finder");
    auto title = stringAt(d, "title");
    auto image = stringAt(d, "image");
    auto description = stringAt(d, "description");
    auto version = stringAt(d, "version");
    auto type = stringAt(d, "type");
    auto features = arrayAt(d, "module");
    // A "module" array must be present but may be empty, or hold nothing that loads; the module is
    // then kept without features.
    if (!finder || !title || !image || !description || !version || !type || !features)
        return nullptr;
    // Made before its features, since each is given a link to it. That link is weak, so this local
    // pointer is what keeps the module alive while they load.
    auto module = std::make_shared<ModuleInformation>(
        *finder, *title, *type, imageNamed(*image), *description, *version,
        std::vector<std::shared_ptr<FeatureInformation>>{});
    std::vector<std::shared_ptr<FeatureInformation>> list;
    for (auto& element : *features) {
        auto fd = element.asDict();
        if (!fd) continue;
        if (auto f = loadFeature(*fd, module)) list.push_back(std::move(f));
    }
    module->featureInfo = std::move(list);  // features keep the file's order
    return module;
}

}  // namespace

std::string ModuleInformation::updateModuleURL(const std::string& url) {
    return platform::text::replaceAll(url, "file://~/",
                                      "file:///Users/" + platform::NSUserName() + "/");
}

// Gives an empty path when the bundle has no such resource, which getModule treats as an
// unreadable file.
std::string ModuleInformation::defaultModuleFile() {
    return platform::Bundle::main().pathForResource("Feature", "plist").value_or("");
}

std::vector<std::shared_ptr<ModuleInformation>> ModuleInformation::getModule(
    const std::string& moduleFile) {
    std::vector<std::shared_ptr<ModuleInformation>> modules;
    platform::Error error;
    // An empty path is not read at all and ends in the same log entry and empty list as a failed
    // read.
    auto root = moduleFile.empty() ? std::nullopt : platform::readPlistFile(moduleFile, &error);
    if (!root || !root->isDict()) {
        LogService::shard().log(LogService::LogLevel::Info,
                                "Module File Unreadable:" + moduleFile +
                                    (root ? " (not a dictionary)" : ""));
        return modules;
    }
    return getModule(*root->asDict());
}

std::vector<std::shared_ptr<ModuleInformation>> ModuleInformation::getModule(
    const platform::PlistDict& root) {
    std::vector<std::shared_ptr<ModuleInformation>> modules;
    // The root's keys play no part: a module's place comes from its "finder" value, through the
    // sort after the loop. One that fails to load is left out without affecting the others.
    for (auto& [key, value] : root) {
        auto md = value.asDict();
        if (!md) continue;
        if (auto m = loadModule(*md)) modules.push_back(std::move(m));
    }
    sortByFinderID(modules);
    return modules;
}

}  // namespace tessaly
