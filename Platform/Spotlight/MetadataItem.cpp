#include "Platform/Spotlight/MetadataItem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <initializer_list>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "Platform/FileSystem/DeepPath.h"
#include "Platform/FileSystem/FileSystemRoot.h"
#include "Platform/Foundation/ResourceValues.h"

namespace platform {

const std::string kMDItemContentType = "kMDItemContentType";
const std::string kMDItemContentTypeTree = "kMDItemContentTypeTree";
const std::string kMDItemFSNodeCount = "kMDItemFSNodeCount";

namespace {

// The conformance a family of types adds after its own identifiers.
enum class Family { data, image, movie, audio, archive, text, sourceCode, script, document, disk };

ContentTypeTree familyTail(Family f) {
    switch (f) {
        case Family::data:
            return {"public.data", "public.item"};
        case Family::image:
            return {"public.image", "public.data", "public.item", "public.content"};
        case Family::movie:
            return {"public.movie", "public.audiovisual-content", "public.data", "public.item",
                    "public.content"};
        case Family::audio:
            return {"public.audio", "public.audiovisual-content", "public.data", "public.item",
                    "public.content"};
        case Family::archive:
            return {"public.data", "public.item", "public.archive"};
        case Family::text:
            return {"public.text", "public.data", "public.item", "public.content"};
        case Family::sourceCode:
            return {"public.source-code", "public.plain-text", "public.text",
                    "public.data",        "public.item",       "public.content"};
        case Family::script:
            return {"public.script", "public.source-code", "public.plain-text", "public.text",
                    "public.data",   "public.item",        "public.content"};
        case Family::document:
            return {"public.data", "public.item", "public.composite-content", "public.content"};
        case Family::disk:
            return {"public.disk-image", "public.data", "public.item"};
    }
    return {"public.data", "public.item"};
}

struct FileType {
    std::initializer_list<const char*> extensions;
    std::initializer_list<const char*> own;  // most specific first
    Family family;
};

const FileType kFileTypes[] = {
    // Images.
    {{"jpg", "jpeg", "jpe"}, {"public.jpeg"}, Family::image},
    {{"png"}, {"public.png"}, Family::image},
    {{"gif"}, {"com.compuserve.gif"}, Family::image},
    {{"tif", "tiff"}, {"public.tiff"}, Family::image},
    {{"bmp"}, {"com.microsoft.bmp"}, Family::image},
    {{"heic"}, {"public.heic", "public.heif-standard"}, Family::image},
    {{"heif"}, {"public.heif", "public.heif-standard"}, Family::image},
    {{"webp"}, {"org.webmproject.webp"}, Family::image},
    {{"ico"}, {"com.microsoft.ico"}, Family::image},
    {{"icns"}, {"com.apple.icns"}, Family::image},
    {{"psd"}, {"com.adobe.photoshop-image"}, Family::image},
    {{"svg"}, {"public.svg-image"}, Family::image},
    {{"cr2"}, {"com.canon.cr2-raw-image", "public.camera-raw-image"}, Family::image},
    {{"nef"}, {"com.nikon.raw-image", "public.camera-raw-image"}, Family::image},
    {{"arw"}, {"com.sony.arw-raw-image", "public.camera-raw-image"}, Family::image},
    {{"dng"}, {"com.adobe.raw-image", "public.camera-raw-image"}, Family::image},
    // Movies.
    {{"mp4"}, {"public.mpeg-4"}, Family::movie},
    {{"m4v"}, {"com.apple.m4v-video"}, Family::movie},
    {{"mov", "qt"}, {"com.apple.quicktime-movie"}, Family::movie},
    {{"avi"}, {"public.avi"}, Family::movie},
    {{"mkv"}, {"org.matroska.mkv"}, Family::movie},
    {{"webm"}, {"org.webmproject.webm"}, Family::movie},
    {{"wmv"}, {"com.microsoft.windows-media-wmv"}, Family::movie},
    {{"mpg", "mpeg"}, {"public.mpeg"}, Family::movie},
    {{"3gp"}, {"public.3gpp"}, Family::movie},
    {{"flv"}, {"com.adobe.flash.video"}, Family::movie},
    // Audio.
    {{"mp3"}, {"public.mp3"}, Family::audio},
    {{"m4a"}, {"com.apple.m4a-audio", "public.mpeg-4-audio"}, Family::audio},
    {{"aac"}, {"public.aac-audio"}, Family::audio},
    {{"wav"}, {"com.microsoft.waveform-audio"}, Family::audio},
    {{"aif", "aiff"}, {"public.aiff-audio"}, Family::audio},
    {{"flac"}, {"org.xiph.flac"}, Family::audio},
    {{"ogg"}, {"org.xiph.ogg-audio"}, Family::audio},
    {{"wma"}, {"com.microsoft.windows-media-wma"}, Family::audio},
    {{"caf"}, {"com.apple.coreaudio-format"}, Family::audio},
    // Archives.
    {{"zip"}, {"public.zip-archive", "com.pkware.zip-archive"}, Family::archive},
    {{"gz", "gzip"}, {"org.gnu.gnu-zip-archive"}, Family::archive},
    {{"tgz"}, {"org.gnu.gnu-zip-tar-archive", "org.gnu.gnu-zip-archive"}, Family::archive},
    {{"tar"}, {"public.tar-archive"}, Family::archive},
    {{"bz2"}, {"public.bzip2-archive"}, Family::archive},
    {{"xz"}, {"org.tukaani.xz-archive"}, Family::archive},
    {{"7z"}, {"org.7-zip.7-zip-archive"}, Family::archive},
    {{"rar"}, {"com.rarlab.rar-archive"}, Family::archive},
    {{"xip"}, {"com.apple.xip-archive"}, Family::archive},
    {{"pkg", "mpkg"}, {"com.apple.installer-package-archive"}, Family::archive},
    // Disk images.
    {{"dmg"}, {"com.apple.disk-image-udif"}, Family::disk},
    {{"iso"}, {"public.iso-image"}, Family::disk},
    // Text.
    {{"txt", "text"}, {"public.plain-text"}, Family::text},
    {{"md", "markdown"}, {"net.daringfireball.markdown", "public.plain-text"}, Family::text},
    {{"log"}, {"public.log", "public.plain-text"}, Family::text},
    {{"csv"}, {"public.comma-separated-values-text", "public.delimited-values-text"}, Family::text},
    {{"rtf"}, {"public.rtf"}, Family::text},
    {{"html", "htm"}, {"public.html"}, Family::text},
    {{"xml"}, {"public.xml"}, Family::text},
    {{"json"}, {"public.json"}, Family::text},
    {{"yaml", "yml"}, {"public.yaml"}, Family::text},
    {{"plist"}, {"com.apple.property-list"}, Family::data},
    // Documents.
    {{"pdf"}, {"com.adobe.pdf"}, Family::document},
    {{"doc"}, {"com.microsoft.word.doc"}, Family::document},
    {{"xls"}, {"com.microsoft.excel.xls"}, Family::document},
    {{"ppt"}, {"com.microsoft.powerpoint.ppt"}, Family::document},
    {{"docx"},
     {"org.openxmlformats.wordprocessingml.document", "org.openxmlformats.openxml",
      "public.zip-archive"},
     Family::archive},
    {{"xlsx"},
     {"org.openxmlformats.spreadsheetml.sheet", "org.openxmlformats.openxml", "public.zip-archive"},
     Family::archive},
    {{"pptx"},
     {"org.openxmlformats.presentationml.presentation", "org.openxmlformats.openxml",
      "public.zip-archive"},
     Family::archive},
    {{"epub"}, {"org.idpf.epub-container", "public.zip-archive"}, Family::archive},
    // Source code and scripts.
    {{"c"}, {"public.c-source"}, Family::sourceCode},
    {{"h"}, {"public.c-header"}, Family::sourceCode},
    {{"cpp", "cc", "cxx", "cp"}, {"public.c-plus-plus-source"}, Family::sourceCode},
    {{"hpp", "hh", "hxx"}, {"public.c-plus-plus-header"}, Family::sourceCode},
    {{"m"}, {"public.objective-c-source"}, Family::sourceCode},
    {{"mm"}, {"public.objective-c-plus-plus-source"}, Family::sourceCode},
    {{"swift"}, {"public.swift-source"}, Family::sourceCode},
    {{"java"}, {"com.sun.java-source"}, Family::sourceCode},
    {{"sh", "command"}, {"public.shell-script"}, Family::script},
    {{"py"}, {"public.python-script"}, Family::script},
    {{"rb"}, {"public.ruby-script"}, Family::script},
    {{"pl", "pm"}, {"public.perl-script"}, Family::script},
    {{"js"}, {"com.netscape.javascript-source"}, Family::script},
};

// Directories with a package extension.
const std::unordered_map<std::string, ContentTypeTree>& packageTypes() {
    static const std::unordered_map<std::string, ContentTypeTree> map = {
        {"app",
         {"com.apple.application-bundle", "com.apple.application", "public.executable",
          "com.apple.localizable-name-bundle", "com.apple.bundle", "public.package",
          "public.directory", "public.item"}},
        {"bundle", {"com.apple.bundle", "public.package", "public.directory", "public.item"}},
        {"framework",
         {"com.apple.framework", "com.apple.bundle", "public.directory", "public.item"}},
        {"plugin",
         {"com.apple.plugin", "com.apple.bundle", "com.apple.package", "public.directory",
          "public.item"}},
        {"kext",
         {"com.apple.kernel-extension", "com.apple.bundle", "com.apple.package", "public.directory",
          "public.item"}},
        {"photoslibrary",
         {"com.apple.photos.library", "com.apple.package", "public.directory", "public.item"}},
        {"rtfd",
         {"com.apple.rtfd", "com.apple.package", "public.directory", "public.item",
          "public.composite-content", "public.content"}},
        {"pkg",
         {"com.apple.installer-package", "com.apple.package", "public.directory", "public.item"}},
        {"mpkg",
         {"com.apple.installer-meta-package", "com.apple.package", "public.directory",
          "public.item"}},
    };
    return map;
}

std::string lowered(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

const std::unordered_map<std::string, ContentTypeTree>& fileTypes() {
    static const auto map = [] {
        std::unordered_map<std::string, ContentTypeTree> m;
        for (const auto& t : kFileTypes) {
            ContentTypeTree tree(t.own.begin(), t.own.end());
            for (auto& id : familyTail(t.family)) tree.push_back(id);
            for (const char* ext : t.extensions) m.emplace(ext, tree);
        }
        return m;
    }();
    return map;
}

struct ProviderSlot {
    std::mutex m;  // guards provider
    std::shared_ptr<const ContentTypeTreeProvider> provider;
};
ProviderSlot& providerSlot() {
    static ProviderSlot slot;
    return slot;
}

struct NodeCountSlot {
    std::mutex m;  // guards provider
    std::shared_ptr<const NodeCountProvider> provider;
};
NodeCountSlot& nodeCountSlot() {
    static NodeCountSlot slot;
    return slot;
}

std::optional<Int64> defaultNodeCount(const URL& url) {
    UniqueFd fd(openHost(toHostPath(url.path()), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* dir = fd ? ::fdopendir(fd.get()) : nullptr;
    if (!dir) return std::nullopt;
    (void)fd.release();  // the stream's now
    Int64 count = 0;
    while (dirent* e = ::readdir(dir))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++count;
    ::closedir(dir);
    return count;
}

}  // namespace

ContentTypeTree contentTypeTreeForFileExtension(std::string_view extension) {
    auto it = fileTypes().find(lowered(extension));
    if (it == fileTypes().end()) return familyTail(Family::data);
    return it->second;
}

std::optional<ContentTypeTree> defaultContentTypeTree(const URL& url) {
    if (!url.isFileURL()) return std::nullopt;
    std::string path = url.path();
    if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
    // An enumerator's look at the item is the look: a walk stats each item once.
    FileStatus::Type type;
    if (const auto& facts = url.resourceCache()) {
        type = facts->type;
    } else {
        auto looked = lstatHost(toHostPath(path));
        if (!looked) return std::nullopt;
        type = looked->type;
    }

    std::string ext = url.pathExtension();
    if (type == FileStatus::Type::link) return ContentTypeTree{"public.symlink", "public.item"};
    if (type == FileStatus::Type::folder) {
        if (path == "/")
            return ContentTypeTree{"public.volume", "public.folder", "public.directory",
                                   "public.item"};
        if (isPackageExtension(ext)) {
            auto it = packageTypes().find(lowered(ext));
            if (it != packageTypes().end()) return it->second;
            return ContentTypeTree{"com.apple.package", "public.directory", "public.item"};
        }
        return ContentTypeTree{"public.folder", "public.directory", "public.item"};
    }
    if (type != FileStatus::Type::regular) return ContentTypeTree{"public.item"};
    return contentTypeTreeForFileExtension(ext);
}

std::optional<ContentTypeTree> contentTypeTree(const URL& url) {
    std::shared_ptr<const ContentTypeTreeProvider> provider;
    {
        std::lock_guard<std::mutex> lock(providerSlot().m);
        provider = providerSlot().provider;
    }
    return provider ? (*provider)(url) : defaultContentTypeTree(url);
}

void setContentTypeTreeProvider(ContentTypeTreeProvider provider) {
    auto p =
        provider ? std::make_shared<const ContentTypeTreeProvider>(std::move(provider)) : nullptr;
    std::lock_guard<std::mutex> lock(providerSlot().m);
    providerSlot().provider = std::move(p);
}

void setNodeCountProvider(NodeCountProvider provider) {
    auto p = provider ? std::make_shared<const NodeCountProvider>(std::move(provider)) : nullptr;
    std::lock_guard<std::mutex> lock(nodeCountSlot().m);
    nodeCountSlot().provider = std::move(p);
}

NSMetadataItem::NSMetadataItem(const URL& url) : url_(url), tree_(contentTypeTree(url)) {
    if (tree_ && tree_->empty()) tree_.reset();
}

std::optional<NSMetadataItem> NSMetadataItem::make(const URL& url) {
    NSMetadataItem item(url);
    if (!item.tree_) return std::nullopt;
    return item;
}

std::optional<PlistValue> NSMetadataItem::valueForAttribute(const std::string& name) const {
    if (!tree_) return std::nullopt;
    if (name == kMDItemContentTypeTree) {
        PlistArray list;
        for (const auto& id : *tree_) list.emplace_back(id);
        return PlistValue(std::move(list));
    }
    if (name == kMDItemContentType) return PlistValue(tree_->front());
    if (name == kMDItemFSNodeCount) {
        if (!url_.hasDirectoryPath()) {
            struct stat st;
            if (!statHost(toHostPath(url_.path()), &st, false) || !S_ISDIR(st.st_mode))
                return std::nullopt;
        }
        std::shared_ptr<const NodeCountProvider> provider;
        {
            std::lock_guard<std::mutex> lock(nodeCountSlot().m);
            provider = nodeCountSlot().provider;
        }
        auto count = provider ? (*provider)(url_) : defaultNodeCount(url_);
        if (!count) return std::nullopt;
        return PlistValue(*count);
    }
    return std::nullopt;
}

}  // namespace platform
