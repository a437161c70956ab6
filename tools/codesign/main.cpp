// codesign-standin: makes Ed25519 signing keys, signature records of executables and anchors
// files for the code-identity stand-in (Platform/Security/CodeSigning.h).
//
//   codesign-standin keygen --private KEY.pem --public KEY.pub.pem
//   codesign-standin sign --key KEY.pem --identifier ID [--team T] [--field F]...
//                         [--subject K=V]... EXECUTABLE
//   codesign-standin anchors --output FILE [--platform-root] [--platform-code] KEY.pub.pem...
//
// --team T also records the leaf subject OU (leaf[subject.OU] = T), which is what a team is.

#include <sys/types.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Platform/Base/PathParts.h"
#include "Platform/FileSystem/FileSystemRoot.h"
#include "Platform/FileSystem/NoFollow.h"
#include "Platform/Foundation/FileManager.h"
#include "Platform/Security/CodeSigning.h"

namespace {

// Status 2 marks a wrong command line; fail() gives 1 for work that could not be done.
int usage() {
    std::fprintf(stderr,
                 "usage: codesign-standin keygen --private KEY.pem --public KEY.pub.pem\n"
                 "       codesign-standin sign --key KEY.pem --identifier ID [--team T]\n"
                 "                             [--field F]... [--subject K=V]... EXECUTABLE\n"
                 "       codesign-standin anchors --output FILE [--platform-root]\n"
                 "                             [--platform-code] KEY.pub.pem...\n");
    return 2;
}

int fail(const std::string& text) {
    std::fprintf(stderr, "codesign-standin: %s\n", text.c_str());
    return 1;
}

// Leaves out untouched on failure. An unresolvable path and an unreadable file look the same to
// the caller, which is why callers say just "cannot read".
bool readFile(const std::string& path, std::string& out) {
    auto real = platform::canonicalHostPath(path);
    auto bytes = real ? platform::FileManager::defaultManager()->contents(*real) : std::nullopt;
    if (!bytes) return false;
    out = std::move(*bytes);
    return true;
}

// Callers print strerror(errno) after a false result, so each failing path here has to leave a
// meaningful errno.
bool writeFile(const std::string& path, const std::string& text, mode_t mode) {
    // A fresh file renamed into place, so a key never lands in a file someone else opened
    // beforehand. No file-system root is set here: logical paths are host paths.
    std::string folder(platform::parentFolder(path));
    if (folder.empty()) folder = ".";  // a bare name lies in the working folder
    // Only the folder is resolved, as the file itself may not exist yet. For "keys/a.pem" that is
    // "keys", with "a.pem" joined on again below.
    auto real = platform::canonicalHostPath(folder);
    if (!real) {
        errno = ENOENT;
        return false;
    }
    platform::ReplaceOptions options;
    options.mode = mode;
    std::string name(platform::lastComponent(path));
    auto written = platform::replaceFile(platform::joinedPath(*real, name), text, options);
    // replaceFile reports its error in the result object, so it is carried over into errno for the
    // callers.
    if (!written) errno = written.errorNumber();
    return written.ok();
}

int keygen(const std::vector<std::string>& args) {
    std::string privatePath, publicPath;
    for (size_t i = 0; i < args.size(); ++i) {
        // The bounds test makes an option without its value, as the last word, fall through to
        // usage(). The word after an option is taken as its value even when it starts with a dash.
        if (args[i] == "--private" && i + 1 < args.size()) {
            privatePath = args[++i];
        } else if (args[i] == "--public" && i + 1 < args.size()) {
            publicPath = args[++i];
        } else {
            return usage();
        }
    }
    if (privatePath.empty() || publicPath.empty()) return usage();
    std::string why;
    auto key = platform::generateCodeSigningKey(&why);
    if (!key) return fail(why);
    // The private key is created readable by its owner alone, the public one by everybody. If the
    // second write fails, the private key file stays behind.
    if (!writeFile(privatePath, platform::codeSigningPrivateKeyPem(*key), 0600))
        return fail(privatePath + ": " + std::strerror(errno));
    if (!writeFile(publicPath, platform::codeSigningPublicKeyPem(key->publicKey), 0644))
        return fail(publicPath + ": " + std::strerror(errno));
    return 0;
}

int sign(const std::vector<std::string>& args) {
    std::string keyPath, executable;
    platform::CodeIdentity identity;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        bool hasValue = i + 1 < args.size();
        if (a == "--key" && hasValue) {
            keyPath = args[++i];
        } else if (a == "--identifier" && hasValue) {
            identity.identifier = args[++i];
        } else if (a == "--team" && hasValue) {
            identity.teamIdentifier = args[++i];
            // Stored as a subject field too, so a later --subject for the same key can replace it;
            // the lookup after the loop then settles the team.
            identity.subjectFields["leaf[subject.OU]"] = identity.teamIdentifier;
        } else if (a == "--field" && hasValue) {
            identity.certificateFields.insert(args[++i]);
        } else if (a == "--subject" && hasValue) {
            const std::string& kv = args[++i];
            // Splits at the first equals sign, so "a=b=c" gives key "a" and value "b=c". An empty
            // value is accepted, a missing sign is not.
            size_t eq = kv.find('=');
            if (eq == std::string::npos) return fail("--subject needs KEY=VALUE");
            identity.subjectFields[kv.substr(0, eq)] = kv.substr(eq + 1);
        } else if (!a.empty() && a[0] != '-' && executable.empty()) {
            // Only the first bare word is taken: a second one finds executable already set and
            // ends in usage().
            executable = a;
        } else {
            return usage();
        }
    }
    if (keyPath.empty() || executable.empty() || identity.identifier.empty()) return usage();
    auto ou = identity.subjectFields.find("leaf[subject.OU]");
    // The subject field decides, so the two never disagree in a signature. "--team A --subject
    // leaf[subject.OU]=B" signs with team B; in the opposite order --team comes last and
    // overwrites the field, giving A. With --subject alone the team is filled in from it.
    if (ou != identity.subjectFields.end()) identity.teamIdentifier = ou->second;
    std::string pem, why;
    if (!readFile(keyPath, pem)) return fail(keyPath + ": cannot read");
    auto key = platform::codeSigningKeyFromPem(pem, &why);
    if (!key) return fail(keyPath + ": " + why);
    // Reached only after the arguments and the key have been accepted, so a mistake in either
    // leaves the executable as it was.
    if (!platform::signExecutable(executable, identity, *key, &why)) return fail(why);
    return 0;
}

// The flags are gathered before the list is built, so they apply to every key in the file wherever
// they stand on the command line. Keys that need different flags cannot be given in one run.
int anchors(const std::vector<std::string>& args) {
    std::string output;
    bool platformRoot = false, platformCode = false;
    std::vector<std::string> keys;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--output" && i + 1 < args.size()) {
            output = args[++i];
        } else if (args[i] == "--platform-root") {
            platformRoot = true;
        } else if (args[i] == "--platform-code") {
            platformCode = true;
        } else if (!args[i].empty() && args[i][0] != '-') {
            keys.push_back(args[i]);
        } else {
            return usage();
        }
    }
    if (output.empty() || keys.empty()) return usage();
    // A well-formed command line with a contradictory choice, so it gets a message of its own and
    // status 1 instead of the usage text.
    if (platformCode && !platformRoot) return fail("--platform-code needs --platform-root");
    std::vector<platform::CodeSigningAnchor> list;
    // Every key must load before anything is written: one bad file ends the run and leaves an
    // existing output file unchanged.
    for (const auto& path : keys) {
        std::string pem, why;
        if (!readFile(path, pem)) return fail(path + ": cannot read");
        auto pub = platform::codeSigningPublicKeyFromPem(pem, &why);
        if (!pub) return fail(path + ": " + why);
        list.push_back({*pub, platformRoot, platformCode});
    }
    std::string text = platform::codeSigningAnchorsPlist(list);
    // An empty text counts as failure too, so an empty anchors file is never written.
    if (text.empty() || !writeFile(output, text, 0644)) return fail(output + ": cannot write");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    std::string command = argv[1];
    // With a command alone, argc is 2 and this range is empty; each command then finds its
    // required options missing and prints the usage.
    std::vector<std::string> args(argv + 2, argv + argc);
    if (command == "keygen") return keygen(args);
    if (command == "sign") return sign(args);
    if (command == "anchors") return anchors(args);
    return usage();
}
