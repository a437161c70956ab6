/*
 * Writes application bundles into a test root and encodes one binary property list by hand.
 * makeWaitingApp starts from makeApp's bundle and then puts in a program from the build directory.
 * sharedReferencePlist collects encoded objects in a vector whose indexes serve as references,
 * lays them out behind the header and appends the offset table and trailer. The bundle makers
 * report a failed step with ADD_FAILURE and return, so the calling test goes on.
 */
#include "tests/support/AppBuilder.h"
#include "tests/support/BuildPaths.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <vector>

namespace testsupport {

void makeApp(TempRoot& root, std::string_view path, std::string_view identifier,
             std::string_view displayName, std::int64_t bytes, platform::PlistFormat format) {
    std::string bundle(path);
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the name.
    // "/Applications/Foo.app" gives "Foo.app" here and "Foo" below.
    std::string name = bundle.substr(bundle.rfind('/') + 1);
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".app") == 0)
        name.resize(name.size() - 4);
    platform::PlistDict info;
    if (!identifier.empty()) info.set("CFBundleIdentifier", std::string(identifier));
    if (!displayName.empty()) info.set("CFBundleDisplayName", std::string(displayName));
    info.set("CFBundleExecutable", name);
    auto bytesOfInfo = platform::serializePlist(platform::PlistValue(std::move(info)), format);
    if (!bytesOfInfo) {
        ADD_FAILURE() << "cannot serialise the Info.plist of " << bundle;
        return;
    }
    root.writeFile(bundle + "/Contents/Info.plist", *bytesOfInfo);
    const std::string executable = bundle + "/Contents/MacOS/" + name;
    root.writeFile(executable, bytes);
    root.chmod(executable, 0755);
}

namespace {

// Appends the low `bytes` bytes of v, highest first: 8000 in two bytes is 0x1F40, so 0x1F and then
// 0x40. Higher bits are dropped silently.
void putBE(std::string& out, std::uint64_t v, int bytes) {
    for (int s = 8 * (bytes - 1); s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xFF));
}

// The marker of an array or dictionary of n members, with its count.
std::string containerHead(unsigned type, std::uint64_t n) {
    // The low half of the marker holds a count up to 14; 15 there says that an integer with the
    // count follows. "Padding" has 7 characters and gets 0x57, while 2000 array members give 0xAF
    // 0x11 0x07 0xD0. Two bytes limit n to 65535.
    std::string o;
    if (n < 15) {
        o.push_back(static_cast<char>((type << 4) | n));
    } else {
        o.push_back(static_cast<char>((type << 4) | 0xF));
        o.push_back(static_cast<char>(0x11));  // a two-byte integer
        putBE(o, n, 2);
    }
    return o;
}

std::string asciiObject(const std::string& text) {
    std::string o = containerHead(0x5, text.size());
    return o + text;
}

}  // namespace

std::string sharedReferencePlist(const platform::PlistDict& top) {
    // Objects: 0 the root, 1.. keys and values of `top`, then "Shared", the outer array, the
    // inner array and its leaf. 2 000 x 2 040 leaves stay below 2^22 values.
    std::vector<std::string> objects(1);
    std::vector<std::uint16_t> keys, values;
    for (const auto& [key, value] : top) {
        const std::string* text = value.asString();
        // Entries of `top` that are not text are left out of the list.
        if (!text) continue;
        keys.push_back(static_cast<std::uint16_t>(objects.size()));
        objects.push_back(asciiObject(key));
        values.push_back(static_cast<std::uint16_t>(objects.size()));
        objects.push_back(asciiObject(*text));
    }
    // 8 KB of data, as an icon's would be, bring the list to about 16 KB.
    keys.push_back(static_cast<std::uint16_t>(objects.size()));
    objects.push_back(asciiObject("Padding"));
    values.push_back(static_cast<std::uint16_t>(objects.size()));
    objects.push_back(containerHead(0x4, 8000) + std::string(8000, 'p'));
    keys.push_back(static_cast<std::uint16_t>(objects.size()));
    objects.push_back(asciiObject("Shared"));
    const std::uint16_t outer = static_cast<std::uint16_t>(objects.size());
    values.push_back(outer);
    // These indexes are settled before the objects exist, so the next three pushes must stay in
    // the order outer, inner, leaf.
    const std::uint16_t inner = outer + 1, leaf = outer + 2;
    constexpr int kOuter = 2000, kInner = 2040;
    std::string o = containerHead(0xA, kOuter);
    for (int i = 0; i < kOuter; ++i) putBE(o, inner, 2);
    objects.push_back(o);
    std::string in = containerHead(0xA, kInner);
    for (int i = 0; i < kInner; ++i) putBE(in, leaf, 2);
    objects.push_back(in);
    objects.push_back(std::string("\x10\x01", 2));  // integer 1
    std::string root = containerHead(0xD, keys.size());
    // All key references come first and then all value references, so keys and values must be
    // filled in step.
    for (auto k : keys) putBE(root, k, 2);
    for (auto v : values) putBE(root, v, 2);
    // Slot 0 was kept free from the start, because the root's references are known only once the
    // other objects have their indexes.
    objects[0] = root;

    std::string out = "bplist00";
    std::vector<std::uint64_t> offsets;
    for (const auto& object : objects) {
        // Offsets count from the start of the file, so object 0 lies at 8, right after the header.
        offsets.push_back(out.size());
        out += object;
    }
    const std::uint64_t table = out.size();
    for (auto off : offsets) putBE(out, off, 4);
    // The trailer has 32 bytes: 6 + 1 + 1 + 3 x 8. Its two sizes must match the widths passed to
    // putBE above, 4 for offsets and 2 for references.
    std::string trailer(6, '\0');
    trailer.push_back(4);  // offset size
    trailer.push_back(2);  // reference size
    putBE(trailer, objects.size(), 8);
    putBE(trailer, 0, 8);
    putBE(trailer, table, 8);
    return out + trailer;
}

void makeWaitingApp(TempRoot& root, std::string_view path, std::string_view identifier,
                    std::string_view folder) {
    makeApp(root, path, identifier, "", 0);
    std::ifstream in(testsupport::binaryDir() + "/tessaly-waiting-app", std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (!in || bytes.str().empty()) {
        ADD_FAILURE() << "no waiting program in the build";
        return;
    }
    std::string bundle(path);
    std::string name = bundle.substr(bundle.rfind('/') + 1);
    // The last four characters go without a check, so the path must end in .app for this name to
    // match makeApp's.
    name.resize(name.size() - 4);
    const std::string macOS = bundle + "/Contents/MacOS/" + name;
    const std::string executable = bundle + "/Contents/" + std::string(folder) + "/" + name;
    // makeApp left an empty executable in Contents/MacOS; it is removed when the program goes to
    // another folder. The Info.plist names the same executable either way.
    if (executable != macOS) root.remove(macOS);
    root.writeFile(executable, bytes.str());
    root.chmod(executable, 0755);
}

}  // namespace testsupport
