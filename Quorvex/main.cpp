// The service's entry: one Helper for the life of the process, then the run loop.

#include <string>
#include <vector>

#include "Platform/FileSystem/FileSystemRoot.h"
#include "Platform/Launchd/Launchd.h"
#include "Platform/System/OpenFiles.h"
#include "Platform/System/ProcessMemory.h"
#include "Quorvex/Helper.h"

namespace {
quorvex::Helper* helper = nullptr;
}

int main(int argc, char** argv) {
    // Every connection holds descriptors: the service's limit is the hard one.
    platform::raiseOpenFilesLimit();
    platform::keepLargeBlocksOutsideTheHeap();
    std::vector<std::string> arguments(argv, argv + argc);
#ifdef HELPER_ROOT_ARGUMENT
    // Test and demo builds run inside the file-system root the launchd stand-in hands over on the
    // command line; a release build takes no root from anyone.
    if (auto root = platform::launchd::takeRootArgument(arguments))
        if (!platform::setFileSystemRoot(*root)) return 64;
#endif
    helper = new quorvex::Helper(quorvex::HelperConfiguration::standard());
    helper->run();
}
