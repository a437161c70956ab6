/*
 * Builds small ELF images and an app folder inside a temporary root, runs SMJobBless on them, and
 * checks what is installed or which code a failure gives. elfWithSections makes an image whose
 * sections carry property lists from infoList and launchdList; the fixture places it in the app's
 * LaunchServices folder and holds a granted authorization. blessCode turns the outcome into a
 * number, and read and installedAnything look at the files left behind. Paths such as kApp are
 * logical, so direct file calls need host() first. The policy, main bundle and failure hook
 * outlive a fixture, so TearDown resets them.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Platform/Encoding/PropertyList.h"
#include "Platform/FileSystem/FileSystemRoot.h"
#include "Platform/Foundation/Bundle.h"
#include "Platform/Launchd/Launchd.h"
#include "Platform/Security/Authorization.h"
#include "Platform/ServiceManagement/EmbeddedPlist.h"
#include "Platform/ServiceManagement/ServiceManagement.h"
#include "tests/support/TempRoot.h"

namespace platform {
namespace {

// One string serves as the tool's file name, its bundle identifier, the job's label and its Mach
// service; the failure cases each break one of these matches.
const std::string kLabel = "com.velmora.KlarevoHelper";
const std::string kApp = "/Applications/Klarevo.app";

// A minimal 64-bit little-endian ELF image holding the given sections (name -> bytes).
std::string elfWithSections(const std::vector<std::pair<std::string, std::string>>& sections,
                            bool bigEndian = false) {
    // Writes the low n bytes of v over bytes already in out, so the string must be long enough
    // beforehand. The value 3 in two bytes becomes 03 00, or 00 03 when bigEndian is set.
    auto put = [&](std::string& out, size_t at, std::uint64_t v, unsigned n) {
        for (unsigned i = 0; i < n; ++i) {
            unsigned shift = bigEndian ? 8 * (n - 1 - i) : 8 * i;
            out[at + i] = static_cast<char>((v >> shift) & 0xFF);
        }
    };
    std::string image(64, '\0');
    image[0] = 0x7f;
    image[1] = 'E';
    image[2] = 'L';
    image[3] = 'F';
    image[4] = 2;  // 64-bit
    image[5] = bigEndian ? 2 : 1;
    image[6] = 1;
    std::vector<std::uint64_t> offsets, nameOffsets;
    // The table starts with a NUL so that name offset 0 is the empty name, which the all-zero
    // header at index 0 refers to.
    std::string names(1, '\0');
    for (auto& [name, bytes] : sections) {
        offsets.push_back(image.size());
        image += bytes;
        nameOffsets.push_back(names.size());
        names += name + '\0';
    }
    // The table's own name goes in last, and its offset is taken before the append. With the
    // single section .info_plist it is 1 + 11 + 1 = 13.
    std::uint64_t shstrtabName = names.size();
    names += ".shstrtab";
    names += '\0';
    std::uint64_t namesOffset = image.size();
    image += names;
    while (image.size() % 8) image += '\0';
    // The padding above puts the header table on an 8-byte boundary. For one .info_plist section
    // holding "abc", the bytes sit at 64, the 23-byte name table at 67, and the image grows from
    // 90 to 96, which becomes shoff.
    std::uint64_t shoff = image.size();
    // Two more than the caller's sections: the reserved null header at index 0 and the name table
    // at the end.
    size_t count = sections.size() + 2;
    image += std::string(64 * count, '\0');
    // Fills only name, type, file offset and size; the other fields of the 64-byte entry stay zero
    // from the append above. The table must already be in the image, because put does not extend
    // it.
    auto header = [&](size_t index, std::uint64_t name, std::uint32_t type, std::uint64_t off,
                      std::uint64_t size) {
        size_t base = shoff + 64 * index;
        put(image, base, name, 4);
        put(image, base + 4, type, 4);
        put(image, base + 24, off, 8);
        put(image, base + 32, size, 8);
    };
    // Caller sections start at index 1, since ELF reserves index 0. Type 1 marks plain program
    // data, and type 3 below marks a string table.
    for (size_t i = 0; i < sections.size(); ++i)
        header(i + 1, nameOffsets[i], 1, offsets[i], sections[i].second.size());
    header(count - 1, shstrtabName, 3, namesOffset, names.size());
    // The file header is completed last because the table's place and length are known only now:
    // its offset, the entry size, the entry count and the index of the name table. That index must
    // match the header written just above.
    put(image, 0x28, shoff, 8);
    put(image, 0x3A, 64, 2);
    put(image, 0x3C, count, 2);
    put(image, 0x3E, count - 1, 2);
    return image;
}

std::string xml(const PlistDict& d) {
    return *serializePlist(PlistValue(d), PlistFormat::XML);
}

// Used for the app and for the tool alike. SMJobBless compares the tool's identifier with the
// label, so tests pass a different identifier to provoke a refusal.
PlistDict infoList(const std::string& identifier) {
    PlistDict d;
    d.set("CFBundleIdentifier", identifier);
    d.set("CFBundleVersion", "42");
    return d;
}

// Leaves out Program on purpose for the tests: the installed copy must gain it from the
// installation.
PlistDict launchdList(const std::string& label) {
    PlistDict d;
    d.set("Label", label);
    PlistDict services;
    services.set(label, true);
    d.set("MachServices", services);
    return d;
}

TEST(EmbeddedPlistTest, SectionsAreFoundInEitherByteOrderAndMalformedImagesAreSafe) {
    for (bool big : {false, true}) {
        std::string image = elfWithSections({{".text", "code"}, {".launchd_plist", "<x/>"}}, big);
        EXPECT_EQ(elfSectionContents(image, ".launchd_plist"), "<x/>") << big;
        EXPECT_EQ(elfSectionContents(image, ".text"), "code");
        EXPECT_FALSE(elfSectionContents(image, ".info_plist"));
        EXPECT_FALSE(elfSectionContents(image, ".launchd"));  // a prefix is not the name
    }
    std::string image = elfWithSections({{".info_plist", "abc"}});
    EXPECT_FALSE(elfSectionContents("#!/bin/sh\necho hi\n", ".info_plist"));
    // 40 bytes is 0x28, so the cut falls inside the 64-byte header, just before the section
    // table's offset.
    EXPECT_FALSE(elfSectionContents(image.substr(0, 40), ".info_plist"));
    // Every truncation of a valid image is handled without reading past it.
    for (size_t n = 0; n < image.size(); n += 7) elfSectionContents(image.substr(0, n), ".x");
    std::string corrupt = image;
    // Byte 0x2F is the highest byte of the little-endian 64-bit table offset at 0x28, so one
    // changed byte moves the table out of the image.
    corrupt[0x2F] = '\x7f';  // section headers far beyond the end
    EXPECT_FALSE(elfSectionContents(corrupt, ".info_plist"));
}

class SMJobBlessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        temp_ = std::make_unique<testsupport::TempRoot>();
        root_ = temp_->hostRoot();
        std::filesystem::create_directories(host(kApp + "/Contents/Library/LaunchServices"));
        std::ofstream(host(kApp + "/Contents/Info.plist")) << xml(infoList("com.velmora.Klarevo"));
        Bundle::setMain(kApp);
        // The policy is set before the authorization is requested, so the outcome does not depend
        // on the rights of whoever runs the tests.
        setAuthorizationTestPolicy(AuthorizationTestPolicy::grant);
        ASSERT_EQ(authorizeFully(&auth_), errAuthorizationSuccess);
    }
    // GoogleTest runs this even when an assertion in SetUp failed, so the settings are undone in
    // that case too.
    void TearDown() override {
        AuthorizationFree(auth_, kAuthorizationFlagDefaults);
        setAuthorizationTestPolicy(AuthorizationTestPolicy::system);
        setSMJobBlessFailureForTesting(std::nullopt);
        Bundle::setMain(std::string());
        temp_.reset();
    }

    static OSStatus authorizeFully(AuthorizationRef* ref) {
        AuthorizationItem item;
        item.name = kSMDomainSystemLaunchd;
        AuthorizationRights rights{1, &item};
        return AuthorizationCreate(&rights, nullptr, 0x13, ref);
    }
    // Plain joining, so the logical path has to begin with a slash.
    std::string host(const std::string& logical) const { return root_ + logical; }
    std::string toolPath() const { return kApp + "/Contents/Library/LaunchServices/" + kLabel; }
    void writeTool(const std::string& bytes) {
        std::ofstream(host(toolPath()), std::ios::binary) << bytes;
    }
    // The suffix follows the whole tool name, giving for example
    // com.velmora.KlarevoHelper.info.plist beside the tool.
    void writeSidecar(const char* suffix, const std::string& bytes) {
        std::ofstream(host(toolPath() + suffix)) << bytes;
    }
    std::string read(const std::string& logical) const {
        std::ifstream in(host(logical), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Either file alone counts as an installation, so a half-finished one is caught as well. lstat
    // also sees a link whose target is gone.
    bool installedAnything() const {
        struct stat st;
        return ::lstat(host("/Library/PrivilegedHelperTools/" + kLabel).c_str(), &st) == 0 ||
               ::lstat(host("/Library/LaunchDaemons/" + kLabel + ".plist").c_str(), &st) == 0;
    }
    // Returns 0 for success and the error's code otherwise. Each failure also has its domain and
    // description checked here, so the callers need to compare only the number.
    int blessCode(AuthorizationRef auth, const std::string& domain = kSMDomainSystemLaunchd) {
        Error error;
        if (SMJobBless(domain, kLabel, auth, &error)) return 0;
        EXPECT_EQ(error.domain, kSMErrorDomainLaunchd);
        EXPECT_FALSE(error.localizedDescription.empty());
        return error.code;
    }

    std::unique_ptr<testsupport::TempRoot> temp_;
    std::string root_;
    AuthorizationRef auth_ = nullptr;
};

TEST_F(SMJobBlessTest, InstallsTheToolAndItsJobFromEmbeddedSections) {
    // The information list is XML and the launchd list binary, so both encodings are read from
    // sections.
    std::string image =
        elfWithSections({{".text", std::string(300, '\x90')},
                         {".info_plist", xml(infoList(kLabel))},
                         {".launchd_plist",
                          *serializePlist(PlistValue(launchdList(kLabel)), PlistFormat::Binary)}});
    writeTool(image);
    ASSERT_EQ(blessCode(auth_), 0);

    std::string installed = "/Library/PrivilegedHelperTools/" + kLabel;
    EXPECT_EQ(read(installed), image);
    struct stat st;
    ASSERT_EQ(::lstat(host(installed).c_str(), &st), 0);
    // The mask keeps the set-user-ID, set-group-ID and sticky bits, so the comparison fails if one
    // of them is set.
    EXPECT_EQ(st.st_mode & 07777, 0711u);
    // Only a process running as root can give a file to root, so the owner is not checked in other
    // runs.
    if (::geteuid() == 0) {
        EXPECT_EQ(st.st_uid, 0u);
    }

    auto daemon = readPlistFile("/Library/LaunchDaemons/" + kLabel + ".plist");
    ASSERT_TRUE(daemon && daemon->isDict());
    EXPECT_EQ(*(*daemon)["Label"]->asString(), kLabel);
    // The path recorded for launchd is the logical one, without the temporary root in front.
    EXPECT_EQ(*(*daemon)["Program"]->asString(), installed);
    ASSERT_EQ(::lstat(host("/Library/LaunchDaemons/" + kLabel + ".plist").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // launchd finds the job under its Mach service.
    auto job = launchd::jobForMachService(kLabel);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->program, installed);

    // Installing again replaces both files.
    std::string newer = elfWithSections(
        {{".info_plist", xml(infoList(kLabel))}, {".launchd_plist", xml(launchdList(kLabel))}});
    // This image has no .text section and an XML launchd list, so its bytes differ from the first
    // and a stale copy would show.
    writeTool(newer);
    ASSERT_EQ(blessCode(auth_), 0);
    EXPECT_EQ(read(installed), newer);
}

TEST_F(SMJobBlessTest, SidecarsServeToolsWithoutSectionsAndSectionsWin) {
    writeTool("#!/bin/sh\nexit 0\n");
    writeSidecar(".info.plist", xml(infoList(kLabel)));
    writeSidecar(".launchd.plist", xml(launchdList(kLabel)));
    ASSERT_EQ(blessCode(auth_), 0);
    EXPECT_EQ(read("/Library/PrivilegedHelperTools/" + kLabel), "#!/bin/sh\nexit 0\n");

    // With a section present, a contradicting sidecar is not read.
    writeSidecar(".info.plist", xml(infoList("someone.else")));
    // Only the information list is embedded here, and the launchd list still comes from its
    // sidecar: the choice is made for each list separately.
    writeTool(elfWithSections({{".info_plist", xml(infoList(kLabel))}}));
    EXPECT_EQ(blessCode(auth_), 0);
    // The reverse pairing: a wrong section is not rescued by a correct sidecar.
    writeTool(elfWithSections({{".info_plist", xml(infoList("someone.else"))}}));
    writeSidecar(".info.plist", xml(infoList(kLabel)));
    EXPECT_EQ(blessCode(auth_), kSMErrorInvalidSignature);
}

// The running program (this test, which carries no sections) lies outside the root: a file at
// its host path taken as a logical one is not its sidecar.
TEST_F(SMJobBlessTest, RunningProgramHasNoSidecarOutsideTheRoot) {
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    // readlink adds no terminating NUL, so the string is built from the returned length.
    const std::string exe(self, static_cast<size_t>(n));
    std::filesystem::create_directories(host(exe.substr(0, exe.rfind('/'))));
    std::ofstream(host(exe + ".info.plist")) << xml(infoList("com.example.NotThisProgram"));
    EXPECT_EQ(runningProgramPlist(EmbeddedPlistKind::info).errorNumber(), ENOENT);
}

TEST_F(SMJobBlessTest, EachFailureHasItsCodeAndInstallsNothing) {
    // An authorization that exists but holds no rights, to be told apart from the null one. It is
    // made before the table because the cases copy the handle.
    AuthorizationRef plain = nullptr;
    ASSERT_EQ(AuthorizationCreate(nullptr, nullptr, 0, &plain), errAuthorizationSuccess);

    struct Case {
        const char* what;
        std::function<void()> arrange;
        int code;
        AuthorizationRef auth;
        std::string domain = kSMDomainSystemLaunchd;
    };
    // A tool with nothing wrong, so that in the first three cases only the domain or the
    // authorization can cause the failure.
    auto good = [&] {
        writeTool(elfWithSections({{".info_plist", xml(infoList(kLabel))},
                                   {".launchd_plist", xml(launchdList(kLabel))}}));
    };
    std::vector<Case> cases = {
        {"user domain", good, kSMErrorInternalFailure, auth_, kSMDomainUserLaunchd},
        {"no authorization", good, kSMErrorAuthorizationFailure, nullptr},
        {"authorization without rights", good, kSMErrorAuthorizationFailure, plain},
        {"tool missing", [] {}, kSMErrorToolNotValid, auth_},
        {"tool is a link",
         [&] {
             // The link leads to a complete, valid tool, so the refusal comes from the link itself
             // and not from the contents.
             std::ofstream(host("/elsewhere"))
                 << elfWithSections({{".info_plist", xml(infoList(kLabel))},
                                     {".launchd_plist", xml(launchdList(kLabel))}});
             std::filesystem::create_symlink(host("/elsewhere"), host(toolPath()));
         },
         kSMErrorToolNotValid, auth_},
        {"no information list",
         [&] {
             writeTool(elfWithSections({{".launchd_plist", xml(launchdList(kLabel))}}));
         },
         kSMErrorToolNotValid, auth_},
        {"identifier differs from label",
         [&] {
             // The identifier begins with the label, so a comparison of prefixes alone would
             // wrongly accept it.
             writeTool(elfWithSections({{".info_plist", xml(infoList(kLabel + ".x"))},
                                        {".launchd_plist", xml(launchdList(kLabel))}}));
         },
         kSMErrorInvalidSignature, auth_},
        {"no launchd list",
         [&] {
             // No sidecars are written in this test, so a list absent from the sections is absent
             // altogether.
             writeTool(elfWithSections({{".info_plist", xml(infoList(kLabel))}}));
         },
         kSMErrorJobPlistNotFound, auth_},
        {"launchd label differs",
         [&] {
             writeTool(elfWithSections({{".info_plist", xml(infoList(kLabel))},
                                        {".launchd_plist", xml(launchdList("other"))}}));
         },
         kSMErrorInvalidPlist, auth_},
        {"launchd list malformed",
         [&] {
             writeTool(elfWithSections({{".info_plist", xml(infoList(kLabel))},
                                        {".launchd_plist", "<plist><dict><key>"}}));
         },
         kSMErrorInvalidPlist, auth_},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        // Clears the previous case's tool. The missing-tool case relies on this, and a link left
        // in place would make the next writeTool write through to /elsewhere.
        std::filesystem::remove(host(toolPath()), ec);
        c.arrange();
        EXPECT_EQ(blessCode(c.auth, c.domain), c.code);
        EXPECT_FALSE(installedAnything());
    }
    AuthorizationFree(plain, 0);
}

TEST_F(SMJobBlessTest, TestHookForcesAnyCodeWithoutTouchingFiles) {
    // The tool is valid, so the codes below can come only from the hook; the success after
    // clearing it confirms that.
    writeTool(elfWithSections(
        {{".info_plist", xml(infoList(kLabel))}, {".launchd_plist", xml(launchdList(kLabel))}}));
    for (int code : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}) {
        setSMJobBlessFailureForTesting(code);
        EXPECT_EQ(blessCode(auth_), code);
        EXPECT_FALSE(installedAnything());
    }
    setSMJobBlessFailureForTesting(std::nullopt);
    EXPECT_EQ(blessCode(auth_), 0);
}

}  // namespace
}  // namespace platform
