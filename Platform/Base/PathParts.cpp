/*
 * Cuts, checks and joins paths by their text. The view functions drop trailing slashes first and
 * return slices of the argument. The two that serve change requests look for a trailing slash
 * before calling them, because it would be lost there.
 */
#include "Platform/Base/PathParts.h"

namespace platform {

// Drops every trailing slash but never the first character: "/a//" gives "/a" and "//" gives "/".
std::string_view withoutTrailingSlash(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    return path;
}

std::string_view lastComponent(std::string_view path) {
    path = withoutTrailingSlash(path);
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view parentFolder(std::string_view path) {
    path = withoutTrailingSlash(path);
    if (path == "/") return path;
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {};
    return path.substr(0, slash == 0 ? 1 : slash);
}

std::string folderAsSent(std::string_view path) {
    // Only one slash goes here, so "/a//" gives "/a/" and the walk up meets each step.
    if (path.size() > 1 && path.back() == '/') return std::string(path.substr(0, path.size() - 1));
    const std::string_view folder = parentFolder(path);
    return folder.empty() ? "/" : std::string(folder);
}

std::string leafAsSent(std::string_view path) {
    if (!path.empty() && path.back() == '/') return {};
    return std::string(lastComponent(path));
}

std::string_view pathExtension(std::string_view path) {
    const std::string_view name = lastComponent(path);
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

bool isPlainRelativePath(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos)
        return false;
    // The bound includes the end of the text, so "a/" gets one more turn, finds an empty part and
    // is refused.
    for (size_t at = 0; at <= path.size();) {
        size_t end = path.find('/', at);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(at, end - at);
        if (part.empty() || part == "." || part == "..") return false;
        at = end + 1;
    }
    return true;
}

std::string joinedPath(std::string_view folder, std::string_view name) {
    std::string out;
    out.reserve(folder.size() + 1 + name.size());
    out += folder;
    // An empty folder adds no slash, which keeps a relative name relative.
    if (!out.empty() && out.back() != '/') out += '/';
    out += name;
    return out;
}

}  // namespace platform
