/*
 * Turns stored bookmark text back into a file URL, in two stages. The text is checked first (no
 * NUL, strict UTF-8, a file URL without a host, an absolute path) and only then is the disk asked.
 * Malformed text gives code 259 and a missing item code 4, so a caller can tell the two apart.
 */
#include "Platform/Foundation/Bookmark.h"

#include <cerrno>

#include "Platform/Foundation/FileManager.h"
#include "Platform/Text/Text.h"

namespace platform {

std::optional<URL> resolveBookmarkData(const std::string& data, Error* error) {
    auto fail = [error](int code, const std::string& why) -> std::optional<URL> {
        if (error) {
            error->domain = "NSCocoaErrorDomain";
            error->code = code;
            error->localizedDescription = why;
        }
        return std::nullopt;
    };
    if (data.find('\0') != std::string::npos || !text::decodeUTF8Strict(data))
        return fail(259, "The bookmark data isn’t in the correct format.");
    std::optional<URL> url = URL::fromString(data);
    if (!url || !url->isFileURL() || !url->host().empty() || url->path().empty() ||
        url->path().front() != '/')
        return fail(259, "The bookmark data isn’t in the correct format.");
    const std::string path = url->path();
    bool isDirectory = false;
    if (!FileManager::defaultManager()->fileExists(path, &isDirectory))
        return fail(4, "The file couldn’t be opened because it doesn’t exist.");
    // The URL is built anew with the folder flag just found on disk, so it follows what is there
    // now and not how the stored text was written.
    return URL::fileURLWithPath(path, isDirectory);
}

}  // namespace platform
