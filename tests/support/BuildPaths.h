#pragma once
// The folders of the build the tests run in. Only BuildPaths.cpp is compiled with them, so that
// every other unit compiles to the same object in any clone, and a compiler cache serves it.

#include <string>

namespace testsupport {

const std::string& sourceDir();    // the source tree
const std::string& binaryDir();    // the build folder: the programs, the layer map
const std::string& codesignDir();  // the build's test signing key and anchors

}  // namespace testsupport
