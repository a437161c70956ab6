#pragma once
// The one file manager the library's scans, cleans and shreds act through on the user's items:
// the platform's default one unless a test puts in its own.

#include <memory>

namespace platform {
class FileManager;
}

namespace tessaly {

std::shared_ptr<platform::FileManager> fileManager();
// nullptr puts the default one back.
void setFileManager(std::shared_ptr<platform::FileManager> fileManager);

}  // namespace tessaly
