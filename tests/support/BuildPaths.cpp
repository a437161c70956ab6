/*
 * Gives the tests the build's folder paths, each compiled in as a macro and kept as one string.
 */
#include "tests/support/BuildPaths.h"

namespace testsupport {

const std::string& sourceDir() {
    static const std::string dir = TESSALY_SOURCE_DIR;
    return dir;
}

const std::string& binaryDir() {
    static const std::string dir = TESSALY_BINARY_DIR;
    return dir;
}

const std::string& codesignDir() {
    static const std::string dir = TESSALY_CODESIGN_TEST_DIR;
    return dir;
}

}  // namespace testsupport
