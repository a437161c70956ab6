#pragma once
// URL resource values: what URL::resourceValues(keys) reports about the item a file URL
// names. Everything comes from one look (statxAt, its FileStatus) at the item: a symbolic link is
// described itself, never its target. Only the keys asked for are filled; every other member stays
// absent, so a caller cannot come to rely on a value it did not ask for.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Base/Date.h"
#include "Platform/Base/Types.h"
#include "Platform/FileSystem/NoFollow.h"
#include "Platform/Foundation/Image.h"
#include "Platform/Foundation/URL.h"

namespace platform {

enum class URLResourceKey {
    fileSize,
    isDirectory,
    isRegularFile,
    isSymbolicLink,
    isPackage,
    isHidden,
    path,
    localizedName,
    effectiveIcon,
    creationDate,
    contentModificationDate,
    localizedTypeDescription,
};

inline constexpr URLResourceKey NSURLFileSizeKey = URLResourceKey::fileSize;
inline constexpr URLResourceKey NSURLIsDirectoryKey = URLResourceKey::isDirectory;
inline constexpr URLResourceKey NSURLIsRegularFileKey = URLResourceKey::isRegularFile;
inline constexpr URLResourceKey NSURLIsSymbolicLinkKey = URLResourceKey::isSymbolicLink;
inline constexpr URLResourceKey NSURLIsPackageKey = URLResourceKey::isPackage;
inline constexpr URLResourceKey NSURLIsHiddenKey = URLResourceKey::isHidden;
inline constexpr URLResourceKey NSURLPathKey = URLResourceKey::path;
inline constexpr URLResourceKey NSURLLocalizedNameKey = URLResourceKey::localizedName;
inline constexpr URLResourceKey NSURLEffectiveIconKey = URLResourceKey::effectiveIcon;
inline constexpr URLResourceKey NSURLCreationDateKey = URLResourceKey::creationDate;
inline constexpr URLResourceKey NSURLContentModificationDateKey =
    URLResourceKey::contentModificationDate;
inline constexpr URLResourceKey NSURLLocalizedTypeDescriptionKey =
    URLResourceKey::localizedTypeDescription;

struct URLResourceValues {
    std::optional<Int64> fileSize;    // regular files and symlinks (the link's own size)
    std::optional<bool> isDirectory;  // a symlink to a folder is not a directory
    std::optional<bool> isRegularFile;
    std::optional<bool> isSymbolicLink;
    std::optional<bool> isPackage;    // a directory with an extension of the package list
    std::optional<bool> isHidden;     // the name begins with "."
    std::optional<std::string> path;  // url.path()
    // The last path component; an ".app" package: its CFBundleDisplayName, else its name
    // without ".app".
    std::optional<std::string> localizedName;
    std::optional<Image> effectiveIcon;  // from the icon provider; absent if it gives none
    std::optional<Date> creationDate;    // birth time; absent where the volume keeps none
    std::optional<Date> contentModificationDate;
    std::optional<std::string> localizedTypeDescription;
};

// The item at a host path of any length (PathAnchor), not followed: the facts a URL answers
// resourceValues from.
Result<FileStatus> lstatHost(const std::string& hostPath);

// A file's time as a Date.
Date dateOf(const FileTime& time);

// Values for the keys asked for, from facts already read. The path and name come from url.
URLResourceValues makeResourceValues(const URL& url, const FileStatus& facts,
                                     const std::vector<URLResourceKey>& keys);

// Package extensions, compared without regard to case. The default list is the platform's
// common bundle types; tests may replace it.
bool isPackageExtension(std::string_view extension);
void setPackageExtensions(const std::vector<std::string>& extensions);
void resetPackageExtensions();

// The effective icon of an item. The default gives shared generic images: "NSFolder" for
// directories, "NSApplicationIcon" for ".app" packages and "NSDocument" for everything else.
// A provider may give nullopt, and the icon is then absent.
using IconProvider =
    std::function<std::optional<Image>(const URL& url, bool isDirectory, bool isPackage)>;
void setIconProvider(IconProvider provider);  // an empty function restores the default

// The type description by extension: "Folder", "Application", "PNG image", ..., "Document".
std::string localizedTypeDescriptionFor(std::string_view name, bool isDirectory, bool isPackage,
                                        bool isSymbolicLink);

}  // namespace platform
