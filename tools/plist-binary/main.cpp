// plist-binary: rewrites a property list in the binary format, as an application's build
// compiles the lists of its bundle's resources. Binary lists read in a fraction of the time of
// XML ones, and the host reads its catalogue at every start.
//
//   plist-binary FILE
#include <cstdio>
#include <string>

#include "Platform/Base/Error.h"
#include "Platform/Encoding/PropertyList.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: plist-binary FILE\n");
        return 2;
    }
    const std::string path = argv[1];
    platform::Error error;
    auto value = platform::readPlistFile(path, &error);
    if (!value || !platform::writePlistFile(path, *value, platform::PlistFormat::Binary, &error)) {
        std::fprintf(stderr, "plist-binary: %s: %s\n", path.c_str(),
                     error.localizedDescription.c_str());
        return 1;
    }
    return 0;
}
