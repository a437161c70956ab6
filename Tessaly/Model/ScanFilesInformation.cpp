/*
 * Stores the totals exactly as given, with no check that sizes and counts agree, and moves the URL
 * in.
 */
#include "Tessaly/Model/ScanFilesInformation.h"

#include <utility>

namespace tessaly {

ScanFilesInformation::ScanFilesInformation(URL url, Int64 foSize, Int foNumber, Int64 fiSize,
                                           Int fiNumber)
    : url(std::move(url)),
      folderSize(foSize),
      folderNumber(foNumber),
      fileSize(fiSize),
      fileNumber(fiNumber) {}

}  // namespace tessaly
