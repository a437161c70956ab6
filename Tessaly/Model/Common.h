#pragma once
// Platform value types under the names the records use, and forward declarations of the
// record classes (they refer to each other).

#include "Platform/Base/Date.h"
#include "Platform/Base/Types.h"
#include "Platform/Foundation/Image.h"
#include "Platform/Foundation/URL.h"

namespace tessaly {

using platform::Date;
using platform::Image;
using platform::Int;
using platform::Int32;
using platform::Int64;
using platform::UInt8;
using platform::URL;

class ModuleInformation;
class FeatureInformation;
class CategoryInformation;
class FileInformation;
class ScanFilesInformation;

}  // namespace tessaly
