#pragma once
// Spotlight metadata of single items. Linux keeps no metadata index, so the content type is
// derived from what the item is (file, folder, package, link) and its extension, the way the
// platform's type registry would name it: "photo.jpg" has the tree "public.jpeg",
// "public.image", "public.data", "public.item", "public.content".

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Encoding/PropertyList.h"
#include "Platform/Foundation/URL.h"

namespace platform {

// Attribute names.
extern const std::string kMDItemContentType;      // text: the most specific type
extern const std::string kMDItemContentTypeTree;  // array of texts, most specific first
extern const std::string kMDItemFSNodeCount;      // integer: a folder's immediate entries

using ContentTypeTree = std::vector<std::string>;
using ContentTypeTreeProvider = std::function<std::optional<ContentTypeTree>(const URL& url)>;

// The content-type tree of the item at a file URL (through the file-system root, symlinks not
// followed); nullopt when the item does not exist or the URL is not a file URL.
std::optional<ContentTypeTree> contentTypeTree(const URL& url);

// Replaces the look-up, for tests; an empty function restores the default.
void setContentTypeTreeProvider(ContentTypeTreeProvider provider);

// Replaces the node-count look-up, for tests (nullopt: no attribute); empty restores it.
using NodeCountProvider = std::function<std::optional<Int64>(const URL& url)>;
void setNodeCountProvider(NodeCountProvider provider);

// The default look-up without the provider.
std::optional<ContentTypeTree> defaultContentTypeTree(const URL& url);

// The tree the default look-up gives a regular file with this extension (case ignored);
// "public.data", "public.item" for an unknown or empty extension.
ContentTypeTree contentTypeTreeForFileExtension(std::string_view extension);

class NSMetadataItem {
  public:
    // An item for the URL; when nothing can be said of it (no such item), it has no attributes.
    explicit NSMetadataItem(const URL& url);

    // NSMetadataItem(url:): nullopt when no item can be made for the URL.
    static std::optional<NSMetadataItem> make(const URL& url);

    // kMDItemContentTypeTree (an array of texts), kMDItemContentType (a text) and, for a
    // directory, kMDItemFSNodeCount (an integer); nullopt for any other name and for an item
    // with no type.
    std::optional<PlistValue> valueForAttribute(const std::string& name) const;

    const URL& url() const { return url_; }

  private:
    URL url_;
    std::optional<ContentTypeTree> tree_;
};

}  // namespace platform
