/*
 * Checks the code requirement language in two steps: which texts CodeRequirement::parse accepts,
 * and which identities a parsed requirement then admits. The parse tests run tables of good and
 * bad texts and expect an error message with each refusal in the table. The matching tests fill a
 * CodeIdentity by hand, so no signed program is needed, and ask isSatisfiedBy about it. The last
 * tests apply the requirement for the helper's clients and one that was never parsed.
 */
#include <gtest/gtest.h>

#include <string>

#include "Platform/Security/CodeSigning.h"
#include "tests/Platform/Security/CodeSigningTestSupport.h"

namespace platform {
namespace {

using codesigntest::kAuthorizedClients;

// Parses and evaluates in one go. A text that does not parse is recorded as a test failure and
// also gives false, so a row that expects a refusal cannot pass because of a typing error in its
// requirement.
bool admits(const std::string& text, const CodeIdentity& identity) {
    std::string error;
    auto r = CodeRequirement::parse(text, &error);
    EXPECT_TRUE(r) << text << ": " << error;
    return r && r->isSatisfiedBy(identity);
}

TEST(CodeRequirementParseTest, AcceptsTheLanguageInUse) {
    const char* const texts[] = {
        "anchor apple generic",
        "anchor apple",
        "identifier \"com.velmora.Klarevo\"",
        "identifier com.velmora.Klarevo",
        "certificate leaf[field.1.2.840.113635.100.6.1.9] /* exists */",
        "certificate leaf[field.1.2.3] exists",
        "certificate 1[field.1.2.3]/*exists*/",
        "certificate root[field.1.2.3] /*  exists  */",
        "certificate leaf[subject.OU] = QX7TLM4RWD",
        "certificate root[subject.CN] = \"Root \\\"CA\\\"\"",
        "/* lead */ anchor apple generic /* trail */",
        "anchor apple generic and /* note */ identifier x",
        "((anchor apple generic))",
        "anchor apple generic\n\tor\r\nidentifier x",
        kAuthorizedClients,
    };
    for (const char* text : texts) {
        std::string error;
        EXPECT_TRUE(CodeRequirement::parse(text, &error)) << text << ": " << error;
    }
}

TEST(CodeRequirementParseTest, RefusesEverythingElse) {
    // Many rows are one step away from an accepted text. A field without exists is refused, and so
    // is one followed by another comment; a field number needs at least two parts; and a keyword
    // such as and cannot serve as a bare value.
    const char* const texts[] = {
        "",
        "   ",
        "/* only a comment */",
        "anchor",
        "anchor google",
        "anchor apple generic extra",
        "anchor apple generic and",
        "or anchor apple generic",
        "anchor apple generic and or identifier x",
        "anchor apple generic && identifier x",
        "not anchor apple generic",
        "! anchor apple generic",
        "identifier",
        "identifier \"\"",
        "identifier and",
        "identifier = x",
        "identifier \"unterminated",
        "identifier \"bad\\escape\"",
        "identifier \"tab\there\"",
        "certificate leaf[field.1.2.3]",
        "certificate leaf[field.1.2.3] /* present */",
        "certificate leaf[field.1.2.3] = x",
        "certificate leaf[subject.OU]",
        "certificate leaf[subject.OU] /* exists */",
        "certificate leaf[subject.OU] =",
        "certificate leaf[subject.OU] = \"\"",
        "certificate leaf[subject.OU] = and",
        "certificate middle[field.1.2]  /* exists */",
        "certificate -1[field.1.2] /* exists */",
        "certificate 01[field.1.2] /* exists */",
        "certificate leaf[field.] /* exists */",
        "certificate leaf[field.1] /* exists */",
        "certificate leaf[field.1..2] /* exists */",
        "certificate leaf[field.1.x] /* exists */",
        "certificate leaf[subject.O-U] = x",
        "certificate leaf[issuer.CN] = x",
        "certificate leaf field.1.2 /* exists */",
        "certificate leaf[field.1.2 /* exists */",
        "(anchor apple generic",
        "anchor apple generic)",
        "()",
        "anchor apple generic /* unterminated",
        "anchor apple generic / identifier x",
    };
    for (const char* text : texts) {
        std::string error;
        EXPECT_FALSE(CodeRequirement::parse(text, &error)) << "\"" << text << "\"";
        // The caller shows this text to explain the refusal, so a bare false is not enough.
        EXPECT_FALSE(error.empty()) << text;
    }
    // The length is given because the text holds a zero character: 20 characters before it, the
    // zero itself and 16 after it make 37. Without the length the string would end at the zero and
    // leave a valid requirement, which would be accepted.
    EXPECT_FALSE(CodeRequirement::parse(std::string("anchor apple generic\0 or identifier x", 37)));
}

TEST(CodeRequirementParseTest, DeepNestingIsRefusedWithoutCrashing) {
    // Builds a valid, balanced text, so depth alone can be the ground for a refusal.
    auto nested = [](int depth) {
        return std::string(static_cast<size_t>(depth), '(') + "anchor apple generic" +
               std::string(static_cast<size_t>(depth), ')');
    };
    // The limit lies somewhere from 32 up to 99999 levels. A parser that recursed for each
    // parenthesis with no limit could exhaust the stack on the second text.
    EXPECT_TRUE(CodeRequirement::parse(nested(32)));
    EXPECT_FALSE(CodeRequirement::parse(nested(100000)));
}

TEST(CodeRequirementTest, AndBindsTighterThanOr) {
    // A: anchor, B: identifier, C: a certificate field; every combination of the three.
    const std::string A = "anchor apple generic", B = "identifier x",
                      C = "certificate leaf[field.1.2.3] /* exists */";
    // expected is a plain function pointer, so the lambdas in the table must not capture anything.
    struct Form {
        std::string text;
        bool (*expected)(bool, bool, bool);
    };
    // Grouping shows only in some combinations. With A alone true, "A or B and C" holds, while "(A
    // or B) and C" does not; an evaluator working strictly from left to right would give the
    // second answer for both.
    const Form forms[] = {
        {A + " and " + B + " or " + C, [](bool a, bool b, bool c) { return (a && b) || c; }},
        {A + " and (" + B + " or " + C + ")", [](bool a, bool b, bool c) { return a && (b || c); }},
        {A + " or " + B + " and " + C, [](bool a, bool b, bool c) { return a || (b && c); }},
        {"(" + A + " or " + B + ") and " + C, [](bool a, bool b, bool c) { return (a || b) && c; }},
        {A + " or " + B + " or " + C, [](bool a, bool b, bool c) { return a || b || c; }},
        {A + " and " + B + " and " + C, [](bool a, bool b, bool c) { return a && b && c; }},
    };
    for (int bits = 0; bits < 8; ++bits) {
        // Each bit of the counter is one condition: bits = 5 makes A and C true and B false.
        bool a = bits & 1, b = bits & 2, c = bits & 4;
        CodeIdentity id;
        id.appleAnchor = a;
        // y is a present but different identifier, so B is false through the comparison and not
        // through a missing value.
        id.identifier = b ? "x" : "y";
        if (c) id.certificateFields.insert("leaf[field.1.2.3]");
        for (const auto& form : forms)
            EXPECT_EQ(admits(form.text, id), form.expected(a, b, c))
                << form.text << " with A=" << a << " B=" << b << " C=" << c;
    }
}

TEST(CodeRequirementTest, PrimariesMatchExactly) {
    CodeIdentity id;
    id.identifier = "com.velmora.Klarevo";
    id.appleAnchor = true;
    // A key joins the certificate's position and the field in one text, and the leaf is stored as
    // leaf, not as 0. The row for certificate 0 passes only when that number is taken to mean the
    // leaf.
    id.certificateFields = {"leaf[field.1.2.3]", "2[field.4.5]", "root[field.6.7]"};
    id.subjectFields = {{"leaf[subject.OU]", "QX7TLM4RWD"}, {"root[subject.CN]", "Root CA"}};
    struct Case {
        const char* text;
        bool admitted;
    };
    const Case cases[] = {
        {"identifier \"com.velmora.Klarevo\"", true},
        {"identifier com.velmora.Klarevo", true},
        {"identifier com.velmora.Klarev", false},
        {"identifier com.velmora.Klarevo2", false},
        {"identifier COM.VELMORA.KLAREVO", false},
        {"certificate leaf[field.1.2.3] /* exists */", true},
        {"certificate 0[field.1.2.3] /* exists */", true},  // certificate 0 is the leaf
        {"certificate 1[field.1.2.3] /* exists */", false},
        {"certificate 2[field.4.5] exists", true},
        {"certificate leaf[field.4.5] exists", false},
        {"certificate root[field.6.7] exists", true},
        {"certificate leaf[field.1.2.3.4] exists", false},
        {"certificate leaf[subject.OU] = QX7TLM4RWD", true},
        {"certificate leaf[subject.OU] = \"QX7TLM4RWD\"", true},
        {"certificate leaf[subject.OU] = qx7tlm4rwd", false},
        {"certificate root[subject.OU] = QX7TLM4RWD", false},
        {"certificate leaf[subject.CN] = QX7TLM4RWD", false},
        {"certificate root[subject.CN] = \"Root CA\"", true},
        {"anchor apple generic", true},
        // The platform's own programs are a narrower set than everything under its root.
        {"anchor apple", false},
    };
    for (const auto& c : cases) EXPECT_EQ(admits(c.text, id), c.admitted) << c.text;

    // anchor apple needs both flags: it was refused above with appleAnchor alone, and it is
    // refused below with applePlatformCode alone.
    id.applePlatformCode = true;
    EXPECT_TRUE(admits("anchor apple", id));
    id.appleAnchor = false;
    EXPECT_FALSE(admits("anchor apple", id));
    EXPECT_FALSE(admits("anchor apple generic", id));
}

TEST(CodeRequirementTest, AuthorizedClientsOfTheHelper) {
    // An identity that meets the whole team branch. The cases below take a fresh copy and change
    // one aspect, so a refusal points to the condition that was broken.
    auto developerID = [] {
        CodeIdentity id;
        id.identifier = "com.velmora.Klarevo";
        id.teamIdentifier = "QX7TLM4RWD";
        id.appleAnchor = true;
        id.certificateFields = {"1[field.1.2.840.113635.100.6.2.6]",
                                "leaf[field.1.2.840.113635.100.6.1.13]"};
        id.subjectFields = {{"leaf[subject.OU]", "QX7TLM4RWD"}};
        return id;
    };
    // Admitted with neither a team nor a subject field, so this leaf field has to be enough beside
    // the anchor and the identifier.
    auto appStore = [] {
        CodeIdentity id;
        id.identifier = "com.velmora.Klarevo";
        id.appleAnchor = true;
        id.certificateFields = {"leaf[field.1.2.840.113635.100.6.1.9]"};
        return id;
    };
    struct Case {
        const char* what;
        CodeIdentity identity;
        bool admitted;
    };
    std::vector<Case> cases;
    cases.push_back({"Developer ID of the team", developerID(), true});
    cases.push_back({"App Store leaf", appStore(), true});
    {
        auto id = developerID();
        // The certificate's subject and the team identifier change together, as they would for a
        // consistent signature of another team.
        id.subjectFields["leaf[subject.OU]"] = "ZZ9ZZZ9ZZZ";
        id.teamIdentifier = "ZZ9ZZZ9ZZZ";
        cases.push_back({"Developer ID of another team", id, false});
    }
    {
        auto id = developerID();
        // teamIdentifier keeps the right value here, yet the identity is refused: the team must be
        // shown by the subject field of the leaf certificate.
        id.subjectFields.clear();
        cases.push_back({"Developer ID without a subject OU (team field alone)", id, false});
    }
    {
        auto id = developerID();
        id.certificateFields.erase("1[field.1.2.840.113635.100.6.2.6]");
        cases.push_back({"no Developer ID intermediate", id, false});
    }
    {
        auto id = developerID();
        id.certificateFields.erase("leaf[field.1.2.840.113635.100.6.1.13]");
        cases.push_back({"no Developer ID leaf", id, false});
    }
    {
        auto id = developerID();
        id.appleAnchor = false;
        cases.push_back({"Developer ID fields under another anchor", id, false});
    }
    {
        auto id = appStore();
        id.appleAnchor = false;
        cases.push_back({"App Store field under another anchor", id, false});
    }
    {
        auto id = developerID();
        id.identifier = "com.velmora.Other";
        cases.push_back({"Developer ID of the team, other identifier", id, false});
    }
    {
        auto id = appStore();
        id.identifier = "com.velmora.Other";
        cases.push_back({"App Store leaf, other identifier", id, false});
    }
    {
        // The right name under the right anchor is not enough without one of the certificate
        // fields.
        CodeIdentity id;
        id.identifier = "com.velmora.Klarevo";
        id.appleAnchor = true;
        cases.push_back({"signed but no certificate fields", id, false});
    }
    cases.push_back({"nothing known", CodeIdentity{}, false});

    auto requirement = CodeRequirement::parse(kAuthorizedClients);
    // An ASSERT, because the loop below dereferences the result. One parsed requirement serves all
    // cases.
    ASSERT_TRUE(requirement);
    for (const auto& c : cases)
        EXPECT_EQ(requirement->isSatisfiedBy(c.identity), c.admitted) << c.what;
}

TEST(CodeRequirementTest, AnUnparsedRequirementAdmitsNobody) {
    // Built without parse, so it holds no condition. It must refuse even an identity with a good
    // name and anchor: having nothing to check does not count as satisfied.
    CodeRequirement empty;
    CodeIdentity id;
    id.identifier = "com.velmora.Klarevo";
    id.appleAnchor = true;
    EXPECT_FALSE(empty.isSatisfiedBy(id));
}

}  // namespace
}  // namespace platform
