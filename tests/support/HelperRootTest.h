#pragma once
// A temporary root a clean through the privileged helper can use: the anchors the build signed
// its programs with, installed as the root-owned settings file the helpers read; and no helper
// started from the root outlives the test.
#include <signal.h>

#include <fstream>
#include <sstream>

#include "tests/support/RunProgram.h"
#include "tests/support/Signal.h"
#include "tests/support/TempRoot.h"
#include "tests/support/BuildPaths.h"

namespace testsupport {

class HelperRootTest : public TempRootTest {
  protected:
    void SetUp() override {
        TempRootTest::SetUp();
        std::ifstream in(testsupport::codesignDir() + "/CodeSigningAnchors.plist", std::ios::binary);
        std::stringstream anchors;
        anchors << in.rdbuf();
        ASSERT_FALSE(anchors.str().empty()) << "no test anchors in the build folder";
        writeFile("/Library/Security/CodeSigningAnchors.plist", anchors.str());
    }

    void TearDown() override {
        // A helper still running from a failed test must not outlive it.
        for (pid_t pid : processesRunningFrom(root().hostRoot())) ::kill(pid, SIGTERM);
        eventually([&] { return processesRunningFrom(root().hostRoot()).empty(); });
        TempRootTest::TearDown();
    }
};

}  // namespace testsupport
