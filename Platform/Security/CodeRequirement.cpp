// The requirement language in use: or-expressions of and-expressions of primaries.
//
//   expr     := and-expr { "or" and-expr }
//   and-expr := primary { "and" primary }
//   primary  := "(" expr ")"
//             | "anchor" "apple" [ "generic" ]
//             | "identifier" ( "quoted" | bare )
//             | "certificate" which "[" "field." oid "]" ( /* exists */ | exists )
//             | "certificate" which "[" "subject." F "]" "=" ( "quoted" | bare )
//
// Comments /* ... */ are skipped everywhere, except that one reading "exists" right after a
// certificate field is the existence test. Anything else fails the parse, and a requirement
// that does not parse admits nobody.

#include <cctype>
#include <utility>
#include <vector>

#include "Platform/Security/CodeRequirementKeys.h"
#include "Platform/Security/CodeSigning.h"

namespace platform {

namespace codesign_detail {

// Maps the ways to write a certificate position onto one spelling, so that keys can be compared as
// text. "0" becomes "leaf" before the leading-zero test would refuse it; "7" and "42" come back
// unchanged, while "07", "100" and the empty text give nullopt.
std::optional<std::string> canonicalCertificateWhich(std::string_view which) {
    if (which == "leaf" || which == "root") return std::string(which);
    if (which == "0") return std::string("leaf");
    if (which.empty() || which.size() > 2 || which[0] == '0') return std::nullopt;
    for (char c : which)
        if (c < '0' || c > '9') return std::nullopt;
    return std::string(which);
}

// Walks the dot-separated components. "1.2.840" counts three and passes; "1" counts one and fails,
// "1.02" fails on its leading zero, and the lone 0 in "0.9" is accepted.
bool isValidOid(std::string_view oid) {
    if (oid.empty() || oid.size() > 128) return false;
    size_t components = 0;
    size_t start = 0;
    // The bound includes oid.size() so that a trailing dot is noticed: for "1.2." the last round
    // starts at 4 and finds an empty part. With a plain less-than the loop would end with two
    // components and accept it.
    while (start <= oid.size()) {
        size_t dot = oid.find('.', start);
        std::string_view part =
            oid.substr(start, dot == std::string_view::npos ? oid.size() - start : dot - start);
        if (part.empty() || (part.size() > 1 && part[0] == '0')) return false;
        for (char c : part)
            if (c < '0' || c > '9') return false;
        ++components;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return components >= 2;
}

bool isValidSubjectAttribute(std::string_view name) {
    if (name.empty() || name.size() > 32) return false;
    for (char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
    return true;
}

// Position "0", kind field and name "1.2.840" give "leaf[field.1.2.840]". The name is checked by
// the rule of its kind, so letters fail as a field and digits as a subject.
std::optional<std::string> certificateKey(std::string_view which, CertificateKeyKind kind,
                                          std::string_view name) {
    auto w = canonicalCertificateWhich(which);
    if (!w) return std::nullopt;
    if (kind == CertificateKeyKind::field ? !isValidOid(name) : !isValidSubjectAttribute(name))
        return std::nullopt;
    return *w + (kind == CertificateKeyKind::field ? "[field." : "[subject.") + std::string(name) +
           "]";
}

// Takes the key apart, rebuilds it through certificateKey and compares, so both follow the same
// rules. "0[subject.OU]" is rebuilt as "leaf[subject.OU]" and is therefore not canonical.
bool isCanonicalCertificateKey(std::string_view key, CertificateKeyKind kind) {
    size_t open = key.find('[');
    if (open == std::string_view::npos || key.empty() || key.back() != ']') return false;
    std::string_view which = key.substr(0, open);
    // The length cannot wrap: the key ends in "]" and the "[" lies before it, so the size is at
    // least open + 2. For "leaf[subject.OU]" that is 16 - 4 - 2 = 10 bytes, "subject.OU".
    std::string_view inner = key.substr(open + 1, key.size() - open - 2);
    std::string_view prefix = kind == CertificateKeyKind::field ? "field." : "subject.";
    if (inner.substr(0, prefix.size()) != prefix) return false;
    auto built = certificateKey(which, kind, inner.substr(prefix.size()));
    return built && *built == key;
}

}  // namespace codesign_detail

using codesign_detail::CertificateKeyKind;

// One node of the parsed tree; kind decides which other fields have a meaning. An allOf without
// children holds for every identity, so the parser must set the kind of a node before returning
// it.
struct CodeRequirement::Node {
    enum class Kind {
        anyOf,
        allOf,
        anchorAppleGeneric,
        anchorApple,
        identifier,
        fieldExists,
        subjectEquals
    };
    Kind kind = Kind::allOf;
    std::vector<std::shared_ptr<const Node>> children;  // anyOf, allOf
    // In the spelling certificateKey gives, because evaluate looks it up as plain text.
    std::string key;                                    // certificate key
    std::string value;                                  // identifier, subject value
};

namespace {

using Node = CodeRequirement::Node;

// The text of a quoted token is already unescaped and without its quotes, so only kind tells the
// operator or from the quoted value "or".
struct Token {
    enum class Kind { word, quoted, open, close, openBracket, closeBracket, equals, comment, end };
    Kind kind = Kind::end;
    std::string text;
    size_t offset = 0;
};

// Dots and hyphens belong to words, so field.1.2.840 arrives as a single token. The parameter is
// unsigned because std::isalnum is undefined for most negative values.
bool isWordChar(unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '_' || c == '-';
}

// Cuts the text into tokens in one pass. Comments are kept as tokens, because one after a
// certificate field can carry meaning. On failure out may already hold the tokens read so far.
bool tokenize(const std::string& s, std::vector<Token>& out, std::string& error) {
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            ++i;
            continue;
        }
        Token t;
        t.offset = i;
        if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
            // Searching from i + 2 keeps the star of the opening mark from also serving as the
            // closing one. Comments do not nest: the first closing mark ends them.
            size_t end = s.find("*/", i + 2);
            if (end == std::string::npos) {
                error = "unterminated comment at " + std::to_string(i);
                return false;
            }
            t.kind = Token::Kind::comment;
            t.text = s.substr(i + 2, end - i - 2);
            i = end + 2;
        } else if (c == '"') {
            t.kind = Token::Kind::quoted;
            ++i;
            bool closed = false;
            while (i < s.size()) {
                char d = s[i];
                if (d == '"') {
                    closed = true;
                    ++i;
                    break;
                }
                // Only a quote or a backslash can be escaped. i moves onto the escaped character
                // here and past it below, so an escaped quote does not end the string.
                if (d == '\\') {
                    if (i + 1 >= s.size() || (s[i + 1] != '"' && s[i + 1] != '\\')) {
                        error = "bad escape at " + std::to_string(i);
                        return false;
                    }
                    d = s[i + 1];
                    ++i;
                } else if (static_cast<unsigned char>(d) < 0x20 || d == 0x7f) {
                    // Tabs and line breaks end up here too, so a quoted text cannot span lines;
                    // bytes from 0x80 up pass unchanged.
                    error = "control character in string at " + std::to_string(i);
                    return false;
                }
                t.text.push_back(d);
                ++i;
            }
            if (!closed) {
                error = "unterminated string at " + std::to_string(t.offset);
                return false;
            }
        } else if (isWordChar(c)) {
            t.kind = Token::Kind::word;
            while (i < s.size() && isWordChar(static_cast<unsigned char>(s[i]))) t.text += s[i++];
        } else {
            switch (c) {
                case '(':
                    t.kind = Token::Kind::open;
                    break;
                case ')':
                    t.kind = Token::Kind::close;
                    break;
                case '[':
                    t.kind = Token::Kind::openBracket;
                    break;
                case ']':
                    t.kind = Token::Kind::closeBracket;
                    break;
                case '=':
                    t.kind = Token::Kind::equals;
                    break;
                default:
                    error = "unexpected character at " + std::to_string(i);
                    return false;
            }
            t.text = std::string(1, static_cast<char>(c));
            ++i;
        }
        out.push_back(std::move(t));
    }
    // The parser relies on this token: peek() stops at it and take() does not move past it, so
    // pos_ stays inside the vector even for an empty text.
    Token end;
    end.offset = s.size();
    out.push_back(end);
    return true;
}

std::string trimmed(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// These words must be quoted to serve as a value. "leaf", "apple" and "generic" are not among them
// and may stand bare.
bool isKeyword(const std::string& w) {
    return w == "and" || w == "or" || w == "anchor" || w == "identifier" || w == "certificate" ||
           w == "exists";
}

// Recursive descent: expression calls conjunction, conjunction calls primary, and primary calls
// expression again for parentheses. A null result means that error_ is set, and callers pass it up
// at once. An instance serves for one parse, since pos_ and error_ are not reset.
class Parser {
  public:
    explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

    std::shared_ptr<const Node> parseAll(std::string& error) {
        auto root = expression(0);
        // Leftover tokens are an error, so "anchor apple )" is refused instead of being accepted
        // for its first part.
        if (root && peek().kind != Token::Kind::end) fail("unexpected \"" + peek().text + "\"");
        if (!error_.empty()) {
            error = error_;
            return nullptr;
        }
        return root;
    }

  private:
    // Bounds the recursion here and in evaluate, as a level of parentheses adds at most two levels
    // of nodes. The top level has depth 0, so 64 nested parentheses parse and a 65th fails.
    static constexpr int kMaxDepth = 64;

    // The next token that is not a comment.
    const Token& peek() {
        while (tokens_[pos_].kind == Token::Kind::comment) ++pos_;
        return tokens_[pos_];
    }
    Token take() {
        Token t = peek();
        if (t.kind != Token::Kind::end) ++pos_;
        return t;
    }
    // Nothing but comments is passed over on a mismatch, which lets primary try one word after
    // another.
    bool takeWord(const char* word) {
        const Token& t = peek();
        if (t.kind == Token::Kind::word && t.text == word) {
            ++pos_;
            return true;
        }
        return false;
    }
    // Keeps the first message and drops later ones. The offset is that of the next unread token
    // that is not a comment. The null result lets callers return the call directly.
    std::shared_ptr<const Node> fail(const std::string& what) {
        if (error_.empty()) error_ = what + " at " + std::to_string(peek().offset);
        return nullptr;
    }

    // Operands are whole conjunctions, so "and" binds tighter: a or b and c becomes anyOf(a,
    // allOf(b, c)). A single operand is returned without a node around it.
    std::shared_ptr<const Node> expression(int depth) {
        if (depth > kMaxDepth) return fail("parentheses nested too deeply");
        auto first = conjunction(depth);
        if (!first) return nullptr;
        if (!(peek().kind == Token::Kind::word && peek().text == "or")) return first;
        auto node = std::make_shared<Node>();
        node->kind = Node::Kind::anyOf;
        node->children.push_back(first);
        while (takeWord("or")) {
            auto next = conjunction(depth);
            if (!next) return nullptr;
            node->children.push_back(next);
        }
        return node;
    }

    // depth goes on unchanged, since only parentheses deepen the nesting.
    std::shared_ptr<const Node> conjunction(int depth) {
        auto first = primary(depth);
        if (!first) return nullptr;
        if (!(peek().kind == Token::Kind::word && peek().text == "and")) return first;
        auto node = std::make_shared<Node>();
        node->kind = Node::Kind::allOf;
        node->children.push_back(first);
        while (takeWord("and")) {
            auto next = primary(depth);
            if (!next) return nullptr;
            node->children.push_back(next);
        }
        return node;
    }

    // A quoted text or a bare word that is not a keyword; empty text is refused.
    std::optional<std::string> value(const char* what) {
        const Token& t = peek();
        if ((t.kind == Token::Kind::quoted ||
             (t.kind == Token::Kind::word && !isKeyword(t.text))) &&
            !t.text.empty()) {
            return take().text;
        }
        fail(std::string("expected ") + what);
        return std::nullopt;
    }

    std::shared_ptr<const Node> primary(int depth) {
        // Refers into tokens_, which does not change during the parse, so t still names this token
        // after pos_ has moved on.
        const Token& t = peek();
        if (t.kind == Token::Kind::open) {
            take();
            auto inner = expression(depth + 1);
            if (!inner) return nullptr;
            if (peek().kind != Token::Kind::close) return fail("expected \")\"");
            take();
            return inner;
        }
        if (t.kind != Token::Kind::word) return fail("expected a requirement");
        auto node = std::make_shared<Node>();
        if (takeWord("anchor")) {
            if (!takeWord("apple")) return fail("expected \"apple\"");
            node->kind =
                takeWord("generic") ? Node::Kind::anchorAppleGeneric : Node::Kind::anchorApple;
            return node;
        }
        if (takeWord("identifier")) {
            auto v = value("an identifier");
            if (!v) return nullptr;
            node->kind = Node::Kind::identifier;
            node->value = *v;
            return node;
        }
        if (takeWord("certificate")) return certificate(node);
        return fail("unknown requirement \"" + t.text + "\"");
    }

    // Reads what follows the word certificate, for example leaf[subject.OU] = "X". The position is
    // checked on its own first, so that a wrong one gets its own message.
    std::shared_ptr<const Node> certificate(std::shared_ptr<Node> node) {
        Token which = take();
        if (which.kind != Token::Kind::word ||
            !codesign_detail::canonicalCertificateWhich(which.text))
            return fail("expected leaf, root or a certificate number");
        if (take().kind != Token::Kind::openBracket) return fail("expected \"[\"");
        Token key = take();
        if (key.kind != Token::Kind::word) return fail("expected a certificate field");
        if (peek().kind != Token::Kind::closeBracket) return fail("expected \"]\"");
        ++pos_;
        CertificateKeyKind kind;
        std::string name;
        if (key.text.rfind("field.", 0) == 0) {
            kind = CertificateKeyKind::field;
            // Six is the length of "field.": field.1.2.840 leaves 1.2.840.
            name = key.text.substr(6);
        } else if (key.text.rfind("subject.", 0) == 0) {
            kind = CertificateKeyKind::subject;
            name = key.text.substr(8);
        } else {
            return fail("unknown certificate key \"" + key.text + "\"");
        }
        // Positions 0 and leaf yield the same key here, so evaluate finds either by one exact
        // lookup.
        auto canonical = codesign_detail::certificateKey(which.text, kind, name);
        if (!canonical) return fail("malformed certificate key \"" + key.text + "\"");
        node->key = *canonical;

        // The test: a comment reading "exists" (or the word), or "=" and a value.
        bool exists = false;
        // Reads tokens_ directly, because peek() would step over the very comment that carries the
        // test. For the same reason nothing may call peek() between the closing bracket and this
        // loop.
        while (tokens_[pos_].kind == Token::Kind::comment) {
            if (trimmed(tokens_[pos_].text) == "exists") exists = true;
            ++pos_;
        }
        // After a comment reading "exists" the word is not consumed as well, so writing both
        // leaves a stray token and the parse fails.
        if (!exists && takeWord("exists")) exists = true;
        if (kind == CertificateKeyKind::field) {
            if (!exists) return fail("a certificate field needs /* exists */");
            node->kind = Node::Kind::fieldExists;
            return node;
        }
        if (exists) return fail("a subject field needs \"=\" and a value");
        if (peek().kind != Token::Kind::equals) return fail("expected \"=\"");
        take();
        auto v = value("a subject value");
        if (!v) return nullptr;
        node->kind = Node::Kind::subjectEquals;
        node->value = *v;
        return node;
    }

    std::vector<Token> tokens_;
    size_t pos_ = 0;
    std::string error_;
};

// Stops at the first child that settles the answer. Certificate tests are exact, case-sensitive
// lookups, and a missing entry counts as not satisfied.
bool evaluate(const Node& n, const CodeIdentity& id) {
    switch (n.kind) {
        case Node::Kind::anyOf:
            for (const auto& c : n.children)
                if (evaluate(*c, id)) return true;
            return false;
        case Node::Kind::allOf:
            for (const auto& c : n.children)
                if (!evaluate(*c, id)) return false;
            return true;
        case Node::Kind::anchorAppleGeneric:
            return id.appleAnchor;
        case Node::Kind::anchorApple:
            return id.appleAnchor && id.applePlatformCode;
        case Node::Kind::identifier:
            return !id.identifier.empty() && id.identifier == n.value;
        case Node::Kind::fieldExists:
            return id.certificateFields.count(n.key) != 0;
        case Node::Kind::subjectEquals: {
            auto it = id.subjectFields.find(n.key);
            return it != id.subjectFields.end() && it->second == n.value;
        }
    }
    // Only a kind outside the enumeration gets here, and it is refused.
    return false;
}

}  // namespace

// *error is written on failure only; a successful parse leaves it as it was.
std::optional<CodeRequirement> CodeRequirement::parse(const std::string& text, std::string* error) {
    std::string why;
    std::vector<Token> tokens;
    // The tokenizer skips comment text without looking at it, so a NUL in a comment would get
    // through without this test.
    if (text.find('\0') != std::string::npos) {
        why = "NUL in requirement";
    } else if (tokenize(text, tokens, why)) {
        Parser parser(std::move(tokens));
        if (auto root = parser.parseAll(why)) {
            CodeRequirement r;
            r.root_ = std::move(root);
            return r;
        }
    }
    if (error) *error = why;
    return std::nullopt;
}

// Without a tree the answer is false for every identity.
bool CodeRequirement::isSatisfiedBy(const CodeIdentity& identity) const {
    return root_ && evaluate(*root_, identity);
}

}  // namespace platform
