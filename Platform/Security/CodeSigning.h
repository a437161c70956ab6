#pragma once
// Code identity of executables and the requirement language that tests it.
//
// Code signing does not exist here, so an executable's identity is a detached signature record
// beside it: its identifier, team, certificate markers and the digest of its contents, signed
// with Ed25519 by a key whose public half is one of the trusted anchors. The anchors live in a
// root-owned settings file under the file-system root, never in a program. An identity is
// given only for the executable actually open (its contents are digested from the descriptor).

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace platform {

class XPCConnection;

struct CodeIdentity {
    std::string identifier;      // e.g. "com.velmora.Klarevo"
    std::string teamIdentifier;  // the leaf certificate's subject OU
    // The record was signed by a trusted anchor standing for the platform's root authority.
    bool appleAnchor = false;
    // Certificate fields present, written as the requirement language names them:
    // "leaf[field.1.2.840.113635.100.6.1.9]", "1[field.1.2.840.113635.100.6.2.6]", ...
    std::set<std::string> certificateFields;
    // Subject fields by certificate: "leaf[subject.OU]" -> "QX7TLM4RWD".
    std::map<std::string, std::string> subjectFields;
};

// The verified identity of the executable open at `executableFd` (found by `executablePath`'s
// signature record); nullopt with a reason when it is unsigned, altered, or not signed by a
// trusted anchor.
std::optional<CodeIdentity> verifiedCodeIdentity(int executableFd, const std::string& executablePath,
                                                 std::string* why = nullptr);

class CodeRequirement {
  public:
    // Parses the part of the requirement language in use: "anchor apple generic", identifier
    // "...", certificate <which>[field.<oid>] /* exists */, certificate <which>[subject.<F>] = V,
    // "and" (binding tighter), "or", parentheses, comments.
    static std::optional<CodeRequirement> parse(const std::string& text,
                                                std::string* error = nullptr);
    bool isSatisfiedBy(const CodeIdentity& identity) const;

    struct Node;

  private:
    std::shared_ptr<const Node> root_;
};

// True when the peer of a server-side connection runs a verified executable satisfying the
// requirement text. False when its identity cannot be obtained or verified.
bool peerSatisfiesRequirement(const XPCConnection& connection, const std::string& requirementText,
                              std::string* why = nullptr);

}  // namespace platform
