#pragma once
// The parts of a slash-separated path, read from its text alone (nothing is looked at on the
// disk, "." and ".." are names like any other). One answer for every edge case: a trailing
// "/" never counts, "/" is its own folder and has no name (""), a path without a "/" has no
// folder (""), and "" has no parts at all. (A URL names the root "/", as the platform's
// lastPathComponent does; these give it no name, as a removal or a message wants.)
//
// The views returned point into the argument: they live as long as the text passed in (a
// temporary std::string is refused).

#include <string>
#include <string_view>

namespace platform {

// The path without its trailing "/" ("/" stays "/").
std::string_view withoutTrailingSlash(std::string_view path);
std::string_view withoutTrailingSlash(std::string&&) = delete;

// "/a/b" and "/a/b/" -> "b", "a" -> "a", "/" -> "", "" -> "".
std::string_view lastComponent(std::string_view path);
std::string_view lastComponent(std::string&&) = delete;

// What stands before the last "/": "/a/b" -> "/a", "/a" -> "/", "/" -> "/", "a/b" -> "a",
// "a" -> "", "" -> "" (and "/a//b" -> "/a/": a doubled "/" is kept, as the system reads it).
std::string_view parentFolder(std::string_view path);
std::string_view parentFolder(std::string&&) = delete;

// A path as a request to change an item names it, for the walks that act on what they are
// sent: one that ends in "/" names no item (its leaf is "" and it is its own folder, so that
// "X/" is refused, not read as "X"), and a name without a "/" lies in "/". The walk up goes by
// the text as it stands: "/a//b", then "/a/" (which has no leaf), then "/a", so a doubled "/"
// skips no folder.
// "/a/b" -> "/a" and "b", "a" -> "/" and "a", "/a/" -> "/a" and "", "/" -> "/" and "",
// "" -> "/" and "".
std::string folderAsSent(std::string_view path);
std::string leafAsSent(std::string_view path);

// The last component's extension, without its dot: "a.tar.gz" -> "gz"; "" for "a", "a." and
// ".profile" (a name that starts with its only dot has none).
std::string_view pathExtension(std::string_view path);
std::string_view pathExtension(std::string&&) = delete;

// A relative path of plain names: not empty, no leading "/", no NUL, and no empty, "." or
// ".." component ("a/b" is one; "a//b", "a/", "./a" and "" are not).
bool isPlainRelativePath(std::string_view path);

// name inside folder with one "/" between them: "/" + "a" -> "/a", "/x/" + "a" -> "/x/a";
// "" + "a" -> "a".
std::string joinedPath(std::string_view folder, std::string_view name);

}  // namespace platform
