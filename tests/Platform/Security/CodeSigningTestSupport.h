#pragma once
// Keys, anchors and signed executables inside a temporary root for the code-identity tests.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Platform/Security/CodeSigning.h"
#include "tests/support/TempRoot.h"
#include "tests/support/ThisProgram.h"

namespace platform::codesigntest {

inline const char* const kAuthorizedClients =
    "anchor apple generic and identifier \"com.velmora.Klarevo\" and (certificate "
    "leaf[field.1.2.840.113635.100.6.1.9] /* exists */ or certificate "
    "1[field.1.2.840.113635.100.6.2.6] /* exists */ and certificate "
    "leaf[field.1.2.840.113635.100.6.1.13] /* exists */ and certificate leaf[subject.OU] = "
    "QX7TLM4RWD)";

// The identity the build gives tessaly-host.
inline CodeIdentity klarevoIdentity() {
    return testsupport::applicationIdentity();
}

inline CodeSigningKey newKey() {
    auto key = generateCodeSigningKey();
    EXPECT_TRUE(key);
    return key.value_or(CodeSigningKey{});
}

class CodeSigningFixture : public testsupport::TempRootTest {
  protected:
    static constexpr const char* kExecutable = "/Applications/Klarevo.app/Contents/MacOS/Klarevo";

    void SetUp() override {
        TempRootTest::SetUp();
        trusted = newKey();
    }

    // Writes the anchors file the way an administrator would: root's, 0644, in 0755 folders.
    void installAnchorsText(const std::string& text) {
        mkdir("/Library/Security");
        chmod("/Library", 0755);
        chmod("/Library/Security", 0755);
        writeFile(kCodeSigningAnchorsPath, text);
        chmod(kCodeSigningAnchorsPath, 0644);
    }
    void installAnchors(const std::vector<CodeSigningAnchor>& anchors) {
        installAnchorsText(codeSigningAnchorsPlist(anchors));
    }
    void trustPlatformRoot() { installAnchors({{trusted.publicKey, true, false}}); }

    // A program file at `logical`, signed with `key` as `identity`; returns its host path.
    std::string signedProgram(const std::string& logical, const CodeIdentity& identity,
                              const CodeSigningKey& key,
                              const std::string& bytes =
                                  "\x7f"
                                  "ELF program") {
        writeFile(logical, bytes);
        std::string why;
        EXPECT_TRUE(signExecutable(host(logical), identity, key, &why)) << why;
        return host(logical);
    }

    // The identity of the file at the host path, opened as the peer's executable would be.
    std::optional<CodeIdentity> identityOf(const std::string& hostPath,
                                           std::string* why = nullptr) {
        int fd = ::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0) << hostPath;
        auto id = verifiedCodeIdentity(fd, hostPath, why);
        if (fd >= 0) ::close(fd);
        return id;
    }

    CodeSigningKey trusted;
};

}  // namespace platform::codesigntest
