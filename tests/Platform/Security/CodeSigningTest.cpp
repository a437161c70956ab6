/*
 * Checks when an executable gets a verified identity from the ".signature" record beside it and
 * the list of trusted anchor keys, and that a refusal gives the expected reason. The usual path is
 * to install anchors, sign a program with a key, read the identity back, then spoil the program,
 * the record or the anchors and read it again. Anchors have to be installed before an identity is
 * read, because the key that signed the record is looked up among them. The last tests cover the
 * signing side: identities it will not write, the text forms of keys, and a program signed by the
 * build itself.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "Platform/Encoding/PropertyList.h"
#include "tests/Platform/Security/CodeSigningTestSupport.h"
#include "tests/support/BuildPaths.h"

namespace platform {
namespace {

using codesigntest::klarevoIdentity;
using codesigntest::newKey;

// Adds only a suite name to the shared fixture. gtest builds a new fixture object for each test,
// so a test that needs anchors installs them itself.
class CodeSigningTest : public codesigntest::CodeSigningFixture {};

TEST_F(CodeSigningTest, SignedExecutableGivesItsIdentity) {
    trustPlatformRoot();
    std::string path = signedProgram(kExecutable, klarevoIdentity(), trusted);
    std::string why;
    auto id = identityOf(path, &why);
    ASSERT_TRUE(id) << why;
    EXPECT_EQ(id->identifier, "com.velmora.Klarevo");
    EXPECT_EQ(id->teamIdentifier, "QX7TLM4RWD");
    EXPECT_EQ(id->certificateFields, klarevoIdentity().certificateFields);
    EXPECT_EQ(id->subjectFields, klarevoIdentity().subjectFields);
    // These two flags come from the anchor that signed the record, not from the identity passed to
    // the signer, so they are checked apart from the copied fields above.
    EXPECT_TRUE(id->appleAnchor);
    EXPECT_FALSE(id->applePlatformCode);
    // Ties the two halves together: the identity read from disk, not the one handed to the signer,
    // has to satisfy the requirement text.
    auto requirement = CodeRequirement::parse(codesigntest::kAuthorizedClients);
    ASSERT_TRUE(requirement);
    EXPECT_TRUE(requirement->isSatisfiedBy(*id));
}

TEST_F(CodeSigningTest, TheAnchorsFileAloneDecidesTheAuthority) {
    // The record cannot claim the platform's root: it comes from the anchor that signed it.
    struct Case {
        bool platformRoot, platformCode;
    };
    // Platform code without platform root is left out because such an anchors file is malformed
    // and trusts nothing, as MalformedAnchorsTrustNothing shows.
    for (Case c : {Case{false, false}, Case{true, false}, Case{true, true}}) {
        installAnchors({{trusted.publicKey, c.platformRoot, c.platformCode}});
        CodeIdentity claimed = klarevoIdentity();
        // Both claims are true in every pass, so a flag copied from the signer's input would show
        // up. With {true, false}, for example, the identity must come back with appleAnchor true
        // and applePlatformCode false.
        claimed.appleAnchor = true;
        claimed.applePlatformCode = true;
        std::string why;
        auto id = identityOf(signedProgram(kExecutable, claimed, trusted), &why);
        ASSERT_TRUE(id) << why;
        EXPECT_EQ(id->appleAnchor, c.platformRoot);
        EXPECT_EQ(id->applePlatformCode, c.platformCode);
    }
}

TEST_F(CodeSigningTest, UnsignedOrAlteredExecutablesAreRefused) {
    trustPlatformRoot();
    struct Case {
        const char* what;
        // The changes use plain system calls and std::filesystem, so they need the host path and
        // not the logical one under the test root.
        std::function<void(const std::string& hostPath)> change;
        const char* reason;
    };
    const Case cases[] = {
        {"no record", [](const std::string& p) { std::filesystem::remove(p + ".signature"); },
         "unsigned"},
        {"one byte changed",
         [](const std::string& p) {
             // Opened without O_TRUNC, and one byte is written at offset 4, so the length stays
             // the same and only the digest can reveal the change.
             int fd = ::open(p.c_str(), O_WRONLY);
             // A failed ASSERT leaves only this lambda, not the test. The loop below still runs
             // its own checks on the file.
             ASSERT_EQ(::pwrite(fd, "x", 1, 4), 1);
             ::close(fd);
         },
         "digest"},
        {"bytes appended",
         [](const std::string& p) {
             // O_APPEND puts the byte after the existing contents. The file is one byte longer
             // than the record says, so the size is the expected reason.
             int fd = ::open(p.c_str(), O_WRONLY | O_APPEND);
             ASSERT_EQ(::write(fd, "!", 1), 1);
             ::close(fd);
         },
         "size"},
        {"emptied", [](const std::string& p) { ::truncate(p.c_str(), 0); }, "size"},
        // Refused from its length: digesting 100 GB would hold the checker for minutes.
        {"grown to a huge sparse file",
         [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), std::int64_t(100) << 30), 0); },
         "size"},
    };
    for (const auto& c : cases) {
        // Signed afresh in each pass, because the previous case left the program or its record
        // damaged.
        std::string path = signedProgram(kExecutable, klarevoIdentity(), trusted);
        // Accepted before the change, so the refusal that follows can only come from the change.
        ASSERT_TRUE(identityOf(path));
        c.change(path);
        std::string why;
        EXPECT_FALSE(identityOf(path, &why)) << c.what;
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.what << ": " << why;
    }
}

TEST_F(CodeSigningTest, RecordsOfUntrustedKeysAreRefused) {
    trustPlatformRoot();
    CodeSigningKey stranger = newKey();
    std::string path = signedProgram(kExecutable, klarevoIdentity(), stranger);
    std::string why;
    // The record is intact and matches the program. What is wrong is the signer, whose key is not
    // among the anchors.
    EXPECT_FALSE(identityOf(path, &why));
    EXPECT_NE(why.find("not a trusted anchor"), std::string::npos) << why;

    // Naming the trusted key in a record the stranger signed does not help.
    auto record = parsePlist(read(std::string(kExecutable) + ".signature"));
    ASSERT_TRUE(record && record->asDict());
    PlistDict d = *record->asDict();
    // Only the named key is replaced; the stranger's signature stays. The key lookup now succeeds,
    // so the refusal moves on to the signature check and its reason changes.
    d.set("AnchorKey", PlistData{{trusted.publicKey.begin(), trusted.publicKey.end()}});
    writeFile(std::string(kExecutable) + ".signature",
              *serializePlist(PlistValue(d), PlistFormat::XML));
    EXPECT_FALSE(identityOf(path, &why));
    EXPECT_NE(why.find("signature does not match"), std::string::npos) << why;

    // Once the stranger's key is trusted too, its own record passes.
    installAnchors({{trusted.publicKey, true, false}, {stranger.publicKey, false, false}});
    // Signed again because the record on disk still carries the swapped key.
    path = signedProgram(kExecutable, klarevoIdentity(), stranger);
    auto id = identityOf(path, &why);
    ASSERT_TRUE(id) << why;
    // The other anchor in the same file is a platform root, but the flag follows the key that
    // signed this record, and that one was installed without it.
    EXPECT_FALSE(id->appleAnchor);
}

TEST_F(CodeSigningTest, EditedOrMalformedRecordsAreRefused) {
    trustPlatformRoot();
    const std::string recordPath = std::string(kExecutable) + ".signature";
    using Edit = std::function<void(PlistDict&)>;
    // Gives n bytes of the same filler value. The cases that use it are about the length, so the
    // contents do not matter.
    auto data = [](size_t n) { return PlistData{std::vector<std::uint8_t>(n, 7)}; };
    struct Case {
        const char* what;
        Edit edit;
    };
    const Case cases[] = {
        {"identifier changed", [](PlistDict& d) { d.set("Identifier", "com.velmora.Other"); }},
        {"field added",
         [](PlistDict& d) {
             // Works on a copy of the array and stores it back whole. The signed record must hold
             // CertificateFields, since the result of find is dereferenced unchecked.
             PlistArray a = *d.find("CertificateFields")->asArray();
             a.emplace_back("leaf[field.1.2.840.113635.100.6.1.9]");
             d.set("CertificateFields", a);
         }},
        {"team and OU changed together",
         [](PlistDict& d) {
             // Changes both places that name the team, so the record agrees with itself and a
             // comparison of team with OU cannot be what refuses it. The case after this one
             // changes the team alone.
             d.set("TeamIdentifier", "ZZ9ZZZ9ZZZ");
             PlistDict s;
             s.set("leaf[subject.OU]", "ZZ9ZZZ9ZZZ");
             d.set("SubjectFields", s);
         }},
        {"team differs from OU", [](PlistDict& d) { d.set("TeamIdentifier", "ZZ9ZZZ9ZZZ"); }},
        {"unknown key", [](PlistDict& d) { d.set("PlatformRoot", true); }},
        {"no signature", [](PlistDict& d) { d.erase("Signature"); }},
        {"no identifier", [](PlistDict& d) { d.erase("Identifier"); }},
        {"other format", [](PlistDict& d) { d.set("Format", 2); }},
        {"size changed", [](PlistDict& d) { d.set("Size", *d.find("Size")->asInteger() + 1); }},
        {"no size", [](PlistDict& d) { d.erase("Size"); }},
        {"short digest", [&](PlistDict& d) { d.set("Digest", data(31)); }},
        {"long signature", [&](PlistDict& d) { d.set("Signature", data(65)); }},
        {"identifier not a string", [](PlistDict& d) { d.set("Identifier", 5); }},
        {"field not a string",
         [](PlistDict& d) { d.set("CertificateFields", PlistArray{PlistValue(1)}); }},
        {"non-canonical field",
         [](PlistDict& d) {
             // The leaf certificate is written "leaf", so the same position given as 0 is a second
             // spelling of one field and is not accepted.
             d.set("CertificateFields", PlistArray{PlistValue("0[field.1.2.3]")});
         }},
        {"repeated field",
         [](PlistDict& d) {
             d.set("CertificateFields",
                   PlistArray{PlistValue("leaf[field.1.2]"), PlistValue("leaf[field.1.2]")});
         }},
    };
    for (const auto& c : cases) {
        // A new record for each case, so the edits do not add up.
        signedProgram(kExecutable, klarevoIdentity(), trusted);
        auto record = parsePlist(read(recordPath));
        ASSERT_TRUE(record && record->asDict());
        PlistDict d = *record->asDict();
        c.edit(d);
        // Written back without signing again: the edited values stand beside the signature made
        // for the old ones.
        writeFile(recordPath, *serializePlist(PlistValue(d), PlistFormat::XML));
        EXPECT_FALSE(identityOf(host(kExecutable))) << c.what;
    }

    // The third text parses but holds an array where a dictionary is needed. The last has the
    // header of a binary list with two bytes after it, too few for the trailer that format ends
    // with.
    const char* const junk[] = {"", "not a list", "<plist><array/></plist>", "bplist00\xff\xff"};
    for (const char* bytes : junk) {
        writeFile(recordPath, bytes);
        EXPECT_FALSE(identityOf(host(kExecutable))) << bytes;
    }
    root().remove(recordPath);
    // A folder now stands where the record should be. It has to be removed again before the next
    // write can create a file under that name.
    mkdir(recordPath);
    EXPECT_FALSE(identityOf(host(kExecutable)));
    root().remove(recordPath);
    writeFile(recordPath, std::int64_t(64) << 20);  // a huge sparse file is not read whole
    EXPECT_FALSE(identityOf(host(kExecutable)));

    // Nesting far deeper than any record, which a recursive parse would not survive.
    std::string deep = "<plist version=\"1.0\">";
    // As many arrays are closed as are opened, so the depth is the fault and not the syntax. The
    // tags come to about 900,000 bytes, far less than the 64 MiB file above.
    for (int i = 0; i < 60000; ++i) deep += "<array>";
    for (int i = 0; i < 60000; ++i) deep += "</array>";
    writeFile(recordPath, deep + "</plist>");
    std::string why;
    EXPECT_FALSE(identityOf(host(kExecutable), &why));
    EXPECT_NE(why.find("not a property list"), std::string::npos) << why;

    // A good record reached through a link is not the executable's own.
    signedProgram(kExecutable, klarevoIdentity(), trusted);
    // Shows the record is good before it is moved, so the link is all that differs afterwards.
    ASSERT_TRUE(identityOf(host(kExecutable)));
    ::rename(host(recordPath).c_str(), host("/elsewhere.signature").c_str());
    std::filesystem::create_symlink(host("/elsewhere.signature"), host(recordPath));
    EXPECT_FALSE(identityOf(host(kExecutable), &why));
    EXPECT_NE(why.find("symbolic link"), std::string::npos) << why;
}

TEST_F(CodeSigningTest, TheDigestIsOfTheOpenFileNotOfThePath) {
    trustPlatformRoot();
    // The peer runs an unsigned program; a signed one with its record is then renamed over
    // the path it was started from.
    writeFile("/Applications/Evil", "evil program");
    std::string evil = host("/Applications/Evil");
    // Stands for the running program: the descriptor keeps referring to this file whatever is
    // later renamed over its path.
    int running = ::open(evil.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(running, 0);
    // An offset other than 0, so that a checker that reads from the descriptor and leaves it moved
    // or rewound is noticed below.
    ASSERT_EQ(::lseek(running, 3, SEEK_SET), 3);
    std::string good = signedProgram("/Applications/Good", klarevoIdentity(), trusted);
    // rename replaces the name, not the file behind the open descriptor. The path now leads to the
    // signed program while the descriptor still reads "evil program".
    ASSERT_EQ(::rename(good.c_str(), evil.c_str()), 0);
    ASSERT_EQ(::rename((good + ".signature").c_str(), (evil + ".signature").c_str()), 0);

    std::string why;
    EXPECT_FALSE(verifiedCodeIdentity(running, evil, &why));
    // A file of another length is refused for its size, so getting as far as the digest relies on
    // "evil program", 12 bytes, being as long as the program that signedProgram writes.
    EXPECT_NE(why.find("digest"), std::string::npos) << why;
    EXPECT_EQ(::lseek(running, 0, SEEK_CUR), 3);  // the caller's descriptor is left as it was
    ::close(running);
    EXPECT_TRUE(identityOf(evil));  // what is at the path now is signed

    // The path names a signed program at this point, so these two refusals show that a good path
    // does not make up for a bad descriptor or for one of a folder.
    EXPECT_FALSE(verifiedCodeIdentity(-1, evil));
    int dir = ::open(host("/Applications").c_str(), O_RDONLY | O_DIRECTORY);
    EXPECT_FALSE(verifiedCodeIdentity(dir, evil));
    ::close(dir);
}

TEST_F(CodeSigningTest, AnchorsThatOthersCouldWriteAreRefused) {
    // Giving files to another account, as some cases do, needs root.
    TEMPROOT_REQUIRE_ROOT();
    const std::string file = kCodeSigningAnchorsPath;
    struct Case {
        const char* what;
        std::function<void()> spoil;
    };
    // The cases climb from the file through /Library/Security and /Library to the root folder,
    // since whoever can write to any of them could replace what lies below. Mode 01777 has the
    // sticky bit set and is still refused.
    const Case cases[] = {
        {"missing", [&] { root().remove(file); }},
        {"file not root's", [&] { chown(file, testsupport::kNobodyUID); }},
        {"file group-writable", [&] { chmod(file, 0664); }},
        {"file world-writable", [&] { chmod(file, 0646); }},
        {"folder not root's", [&] { chown("/Library/Security", testsupport::kNobodyUID); }},
        {"folder group-writable", [&] { chmod("/Library/Security", 0775); }},
        {"upper folder world-writable", [&] { chmod("/Library", 01777); }},
        {"root folder group-writable", [&] { chmod("/", 0775); }},
        {"file is a link",
         [&] {
             writeFile("/Library/Other.plist", read(file));
             chmod("/Library/Other.plist", 0644);
             root().remove(file);
             // The link's own path comes first and its target second, the reverse of ::symlink.
             // The target gets the contents and mode 0644 beforehand, so the link is the only
             // fault.
             symlink(file, "/Library/Other.plist");
         }},
        {"folder is a link",
         [&] {
             mkdir("/Library/Real");
             chmod("/Library/Real", 0755);
             writeFile("/Library/Real/CodeSigningAnchors.plist", read(file));
             chmod("/Library/Real/CodeSigningAnchors.plist", 0644);
             // The copy is made before this, because removing the folder takes the anchors file
             // with it.
             root().remove("/Library/Security");
             symlink("/Library/Security", "/Library/Real");
         }},
        {"not a regular file",
         [&] {
             root().remove(file);
             // A plain blocking open of a FIFO for reading waits until a writer appears, and there
             // is none here. A reader that opened it that way would hang this test instead of
             // failing it.
             ASSERT_EQ(::mkfifo(host(file).c_str(), 0644), 0);
         }},
    };
    for (const auto& c : cases) {
        trustPlatformRoot();
        std::string path = signedProgram(kExecutable, klarevoIdentity(), trusted);
        // Every case starts from anchors that work, which also shows that the clean-up after the
        // previous case was complete.
        ASSERT_TRUE(identityOf(path)) << c.what;
        c.spoil();
        std::string why;
        EXPECT_FALSE(trustedCodeSigningAnchors(&why)) << c.what;
        EXPECT_FALSE(why.empty()) << c.what;
        // The program and its record were not touched. Without a usable anchors file even a well
        // signed program has no identity.
        EXPECT_FALSE(identityOf(path)) << c.what;
        // Put back what the case changed.
        chmod("/", 0755);
        chmod("/Library", 0755);
        // The link goes before the folder it points to: once /Library/Real is gone, an existence
        // check that follows links would no longer find /Library/Security and would leave it
        // behind.
        if (exists("/Library/Security")) root().remove("/Library/Security");
        if (exists("/Library/Real")) root().remove("/Library/Real");
        if (exists("/Library/Other.plist")) root().remove("/Library/Other.plist");
    }
}

TEST_F(CodeSigningTest, MalformedAnchorsTrustNothing) {
    auto keyData = [&](size_t n) {
        std::vector<std::uint8_t> b(trusted.publicKey.begin(), trusted.publicKey.end());
        // The key has 32 bytes, so 32 leaves it whole and 31 drops its last byte.
        b.resize(n, 0);
        return PlistData{b};
    };
    // Builds a valid anchor and applies the edit last, so each case differs from a good one only
    // by its edit. PlatformCode is left out, which is allowed.
    auto anchor = [&](std::function<void(PlistDict&)> edit) {
        PlistDict a;
        a.set("PublicKey", keyData(32));
        a.set("PlatformRoot", true);
        edit(a);
        return a;
    };
    // Wraps the anchors as the file's text. The optional edit works on the top level, outside the
    // anchors.
    auto file = [](PlistArray anchors, std::function<void(PlistDict&)> edit = nullptr) {
        PlistDict d;
        d.set("Anchors", std::move(anchors));
        if (edit) edit(d);
        return *serializePlist(PlistValue(d), PlistFormat::XML);
    };
    auto none = [](PlistDict&) {};
    struct Case {
        const char* what;
        std::string text;
    };
    const Case cases[] = {
        {"not a property list", "garbage"},
        {"an array", "<plist><array/></plist>"},
        {"no Anchors", *serializePlist(PlistValue(PlistDict{}), PlistFormat::XML)},
        {"extra top-level key", file({anchor(none)}, [](PlistDict& d) { d.set("More", 1); })},
        {"short key", file({anchor([&](PlistDict& a) { a.set("PublicKey", keyData(31)); })})},
        {"key as a string", file({anchor([](PlistDict& a) { a.set("PublicKey", "AAAA"); })})},
        {"no PlatformRoot", file({anchor([](PlistDict& a) { a.erase("PlatformRoot"); })})},
        {"PlatformRoot not a boolean",
         file({anchor([](PlistDict& a) { a.set("PlatformRoot", 1); })})},
        {"PlatformCode without PlatformRoot", file({anchor([](PlistDict& a) {
             // Both values are booleans and both keys are known. Only the combination is refused.
             a.set("PlatformRoot", false);
             a.set("PlatformCode", true);
         })})},
        {"unknown anchor key", file({anchor([](PlistDict& a) { a.set("Expires", 0); })})},
        {"a key twice", file({anchor(none), anchor(none)})},
        {"an anchor not a dictionary", file({PlistValue("key")})},
    };
    for (const auto& c : cases) {
        installAnchorsText(c.text);
        std::string path = signedProgram(kExecutable, klarevoIdentity(), trusted);
        std::string why;
        // One fault voids the whole list. The file with the extra top-level key and the one with
        // the key twice hold a good anchor for the trusted key, and still nothing is trusted.
        EXPECT_FALSE(trustedCodeSigningAnchors(&why)) << c.what;
        EXPECT_FALSE(identityOf(path)) << c.what;
    }
    // The same file, well formed, is trusted: the cases above fail for their one fault.
    installAnchorsText(file({anchor(none)}));
    EXPECT_TRUE(identityOf(signedProgram(kExecutable, klarevoIdentity(), trusted)));
}

TEST_F(CodeSigningTest, SigningRefusesIdentitiesARecordCannotHold) {
    struct Case {
        const char* what;
        std::function<void(CodeIdentity&)> edit;
    };
    // Team and OU must be given together, so clearing either one is refused. Field names are
    // checked for their spelling too, with "0" for the leaf rejected just as it is when a record
    // is read.
    const Case cases[] = {
        {"no identifier", [](CodeIdentity& i) { i.identifier.clear(); }},
        {"control character", [](CodeIdentity& i) { i.identifier = "com.velmora\nKlarevo"; }},
        {"team without OU", [](CodeIdentity& i) { i.subjectFields.clear(); }},
        {"OU without team", [](CodeIdentity& i) { i.teamIdentifier.clear(); }},
        {"bad field", [](CodeIdentity& i) { i.certificateFields.insert("leaf[field.x]"); }},
        {"bad certificate", [](CodeIdentity& i) { i.certificateFields.insert("mid[field.1.2]"); }},
        {"leaf written as 0", [](CodeIdentity& i) { i.certificateFields.insert("0[field.1.2]"); }},
        {"bad subject", [](CodeIdentity& i) { i.subjectFields["leaf[subject.]"] = "x"; }},
        {"empty subject value", [](CodeIdentity& i) { i.subjectFields["leaf[subject.CN]"] = ""; }},
    };
    // Written once and never signed successfully in this test, so a record found after any case
    // could only have been left by that refused signing.
    writeFile(kExecutable, "program");
    for (const auto& c : cases) {
        CodeIdentity id = klarevoIdentity();
        c.edit(id);
        std::string why;
        EXPECT_FALSE(signExecutable(host(kExecutable), id, trusted, &why)) << c.what;
        EXPECT_FALSE(why.empty()) << c.what;
        EXPECT_FALSE(exists(std::string(kExecutable) + ".signature")) << c.what;
    }
    std::string why;
    // The identity is good in both calls. The first fails for want of a program, the second for
    // want of a generated key.
    EXPECT_FALSE(signExecutable(host("/Applications/Missing"), klarevoIdentity(), trusted, &why));
    EXPECT_FALSE(signExecutable(host(kExecutable), klarevoIdentity(), CodeSigningKey{}, &why));
}

TEST(CodeSigningKeyTest, KeysSurviveTheirPemForms) {
    auto key = generateCodeSigningKey();
    ASSERT_TRUE(key);
    EXPECT_EQ(key->privateKey.size(), 32u);
    EXPECT_EQ(key->publicKey.size(), 32u);
    // The private form alone has to give back both halves of the key.
    auto back = codeSigningKeyFromPem(codeSigningPrivateKeyPem(*key));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->privateKey, key->privateKey);
    EXPECT_EQ(back->publicKey, key->publicKey);
    auto pub = codeSigningPublicKeyFromPem(codeSigningPublicKeyPem(key->publicKey));
    ASSERT_TRUE(pub);
    EXPECT_EQ(*pub, key->publicKey);

    EXPECT_FALSE(codeSigningKeyFromPem("not a key"));
    // Each reader takes only its own kind: private text is not read as a public key, nor public
    // text as a private one.
    EXPECT_FALSE(codeSigningPublicKeyFromPem(codeSigningPrivateKeyPem(*key)));
    EXPECT_FALSE(codeSigningKeyFromPem(codeSigningPublicKeyPem(key->publicKey)));
    EXPECT_NE(generateCodeSigningKey()->publicKey, key->publicKey);
}

// The build signs tessaly-host with its test key; its anchors template trusts that key.
TEST_F(CodeSigningTest, TheBuiltHostSatisfiesTheHelpersRequirement) {
    const std::string dir = testsupport::codesignDir();
    const std::string hostProgram = testsupport::binaryDir() + "/tessaly-host";
    // Building only some targets may leave the host unbuilt; once built, it must be signed.
    if (!std::filesystem::exists(hostProgram)) GTEST_SKIP() << hostProgram << " is not built";
    std::ifstream in(dir + "/CodeSigningAnchors.plist");
    ASSERT_TRUE(in) << dir;
    // The build's file is installed as it stands, so this also checks that the template parses and
    // passes the rules for anchors.
    installAnchorsText(std::string(std::istreambuf_iterator<char>(in), {}));

    std::string why;
    // The program is checked where the build left it, outside the test root. Only the anchors are
    // taken from the root.
    auto id = identityOf(hostProgram, &why);
    ASSERT_TRUE(id) << why;
    EXPECT_EQ(id->identifier, "com.velmora.Klarevo");
    EXPECT_TRUE(CodeRequirement::parse(codesigntest::kAuthorizedClients)->isSatisfiedBy(*id));

    // Under anchors that do not list the build's key the same program is a stranger.
    trustPlatformRoot();
    // Program and record are the same as before; only the anchors have been replaced, so they
    // alone turn the answer around.
    EXPECT_FALSE(identityOf(hostProgram));
}

}  // namespace
}  // namespace platform
