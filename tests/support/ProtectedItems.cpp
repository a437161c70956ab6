/*
 * Fills a test root with two tables of items, those that cleaners must leave alone and neighbours
 * they may remove, and registers the product identity the tables are written for. The tables are
 * plain lists built from a home path, and one maker turns each entry into a file or a small
 * application bundle on disk. The bundles' Info.plist files have to come before the entries
 * themselves, because a bundle folder that already exists gets none. Files already in the root
 * keep their bytes, so a test can place its own first.
 */
#include "tests/support/ProtectedItems.h"

#include "Platform/FileSystem/OwnershipRule.h"
#include "Platform/Foundation/ProtectedLocations.h"

namespace testsupport {
namespace {

// The identifier goes into the XML unescaped, so it must hold no markup characters such as & or <.
std::string infoPlist(const std::string& identifier) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n<dict>\n\t<key>CFBundleIdentifier</key>\n\t<string>" +
           identifier + "</string>\n</dict>\n</plist>\n";
}

void make(TempRoot& root, const ProtectedItem& item, std::optional<uid_t> owner) {
    if (item.file) {
        // Returning here also skips both chowns, so a file placed earlier keeps its owner even
        // when one is given. Bundles differ: an existing one is still handed to the given owner
        // below.
        if (root.exists(item.path)) return;  // the real one, put there before
        root.writeFile(item.path, "protected bytes");
        if (owner)
            root.chown(item.path, *owner);
        else if (item.loginsOwn)
            root.chown(item.path, platform::kFirstLoginUID);
        return;
    }
    const std::string main = item.path + "/Contents/MacOS/main";
    if (!root.exists(main)) root.writeFile(main, "#!/bin/sh\n");
    // Names each level of the bundle, from the folder down to its two files, so that no part keeps
    // another owner. The exists check passes over an Info.plist that was not written. loginsOwn
    // plays no part for bundles.
    if (owner)
        for (const std::string& p : {item.path, item.path + "/Contents", item.path + "/Contents/MacOS",
                                     main, item.path + "/Contents/Info.plist"})
            if (root.exists(p)) root.chown(p, *owner);
}

}  // namespace

// A third field of false marks an application bundle, for which make builds a folder instead of a
// plain file.
std::vector<ProtectedItem> protectedItems(const std::string& home) {
    return {
        {"system folder", "/System/Library/CoreServices/SystemVersion.plist"},
        {"system application", "/System/Applications/Chess.app", false},
        {"bin", "/bin/ls"},
        {"sbin", "/sbin/mount"},
        {"usr", "/usr/bin/tool"},
        {"etc", "/etc/passwd"},
        {"private etc", "/private/etc/hosts"},
        {"var db", "/var/db/receipts/x.bom"},
        {"private var db", "/private/var/db/dslocal/nodes.plist"},
        {"var run", "/var/run/resolv.conf"},
        {"private var run", "/private/var/run/utmpx"},
        {"dev", "/dev/null-standin"},
        {"Library Apple", "/Library/Apple/System/Library/Receipts/r.plist"},
        {"Library Security", "/Library/Security/CodeSigningAnchors.plist"},
        {"Library Keychains", "/Library/Keychains/System.keychain"},
        {"system configuration", "/Library/Preferences/SystemConfiguration/preferences.plist"},
        {"system preference", "/Library/Preferences/com.apple.loginwindow.plist"},
        {"system application elsewhere", "/Applications/Safari.app", false},
        {"product helper tool", "/Library/PrivilegedHelperTools/com.velmora.KlarevoHelper"},
        {"product helper job", "/Library/LaunchDaemons/com.velmora.KlarevoHelper.plist"},
        {"product helper settings", "/Library/Preferences/com.velmora.KlarevoHelper.plist"},
        {"system helper tool", "/Library/PrivilegedHelperTools/Quorvex"},
        {"system helper settings", "/Library/Preferences/Quorvex.plist"},
        {"product bundle", kProductBundle, false},
        {"product preferences", home + "/Library/Preferences/com.velmora.Klarevo.plist"},
        {"product support folder",
         home + "/Library/Application Support/com.velmora.Klarevo/state.plist"},
    };
}

std::vector<ProtectedItem> removableNeighbours(const std::string& home) {
    return {
        {"usr local", "/usr/local/bin/tool", true, true},
        {"other maker's preference", "/Library/Preferences/com.vendor.app.plist"},
        {"other maker's job", "/Library/LaunchDaemons/com.vendor.helper.plist"},
        {"other maker's helper", "/Library/PrivilegedHelperTools/com.vendor.helper"},
        {"system log", "/private/var/log/system.log"},
        {"system's maker's developer tool", "/Applications/Xcode.app", false},
        {"user's own preference", home + "/Library/Preferences/com.vendor.app.plist"},
    };
}

void makeProtectedItems(TempRoot& root, std::optional<uid_t> owner) {
    platform::ProductIdentity product;
    product.identifier = kProductIdentifier;
    product.bundlePath = kProductBundle;
    // Gives the labels com.velmora.KlarevoHelper and Quorvex, the same names the helper entries in
    // protectedItems are spelt with, so the two have to change together.
    product.helperLabels = {std::string(kProductIdentifier) + "Helper", "Quorvex"};
    platform::setProductIdentity(product);
    const std::pair<std::string, std::string> bundles[] = {
        {"/System/Applications/Chess.app", "com.apple.Chess"},
        {"/Applications/Safari.app", "com.apple.Safari"},
        {"/Applications/Xcode.app", "com.apple.dt.Xcode"},
        {kProductBundle, kProductIdentifier}};
    // make creates Contents/MacOS/main and with it the bundle folder, so if it ran first this
    // check would find the folder and leave the bundle without its identifier.
    for (const auto& [bundle, identifier] : bundles)
        if (!root.exists(bundle)) root.writeFile(bundle + "/Contents/Info.plist", infoPlist(identifier));
    for (const auto& item : protectedItems(root.home())) make(root, item, owner);
    for (const auto& item : removableNeighbours(root.home())) make(root, item, owner);
}

}  // namespace testsupport
