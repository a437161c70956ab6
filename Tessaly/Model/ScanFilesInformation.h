#pragma once
// Totals of one walked root: the folder items and the file items the scanner's filter took.
// A plain value with no links, so unlike the tree records it may be copied.

#include "Tessaly/Model/Common.h"

namespace tessaly {

class ScanFilesInformation {
  public:
    explicit ScanFilesInformation(URL url, Int64 foSize = 0, Int foNumber = 0, Int64 fiSize = 0,
                                  Int fiNumber = 0);

    URL url;
    Int64 folderSize;
    Int folderNumber;
    Int64 fileSize;
    Int fileNumber;
};

}  // namespace tessaly
