/*
 * Holds a fixed table of classified system paths and turns it into files under a test's temporary
 * root. macLayout() is the single source: makeMacLayout() walks it, and tests can walk the same
 * table to check what a clean removed or left. Plain files are written first, then the three links
 * at the root, and last the Info.plist files of three applications, which replace the filler
 * written for them earlier. Calling makeMacLayout() on a root that already has content keeps the
 * existing files, those three lists excepted.
 */
#include "tests/support/MacLayout.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace testsupport {

// The kind is set by hand for each entry and can't be worked out from its folder or name.
// /Library/Preferences has com.apple.TimeMachine.plist as system and com.vendor.app.plist as
// cleanable, while com.apple.iconservices.store in /Library/Caches is cleanable despite its
// com.apple prefix. A new entry must be a path to a file, and no entry may be the parent folder of
// another, because makeMacLayout() writes a regular file at each path except the three links.
const std::vector<SystemLocation>& macLayout() {
    using K = SystemLocation::Kind;
    // Built on the first call and kept until the program ends, so the returned reference and the
    // strings in it stay valid between tests. The table is const, so one test can't change what
    // the next one sees.
    static const std::vector<SystemLocation> layout = {
        // The root's links and what they lead to.
        {K::system, "/etc"},
        {K::system, "/var"},
        {K::system, "/tmp"},
        {K::system, "/private/etc/hosts"},
        {K::system, "/private/etc/passwd"},
        {K::system, "/private/var/root/.profile"},
        {K::system, "/private/var/vm/swapfile0"},
        {K::system, "/private/var/vm/sleepimage"},
        {K::system, "/private/var/folders/zz/zyxvpxvq6csfxvn_n0000000000000/C/cache"},
        {K::system, "/private/var/audit/current"},
        {K::system, "/private/var/db/dslocal/nodes/Default/users/root.plist"},
        {K::system, "/private/var/db/receipts/com.apple.pkg.Core.bom"},
        {K::system, "/private/var/run/resolv.conf"},
        {K::system, "/private/var/spool/cron/root"},
        {K::system, "/private/var/protected/trustd/db"},
        {K::system, "/private/var/networkd/db.sqlite"},
        {K::system, "/private/var/at/at.deny"},
        {K::system, "/private/var/msgs/bounds"},
        {K::system, "/private/tmp/com.apple.launchd.socket"},
        {K::system, "/private/tmp/.X11-unix/X0"},
        // The system's folders.
        {K::system, "/System/Library/CoreServices/SystemVersion.plist"},
        {K::system, "/System/Applications/Chess.app/Contents/Info.plist"},
        {K::system, "/System/Volumes/Data/.VolumeIcon.icns"},
        {K::system, "/bin/ls"},
        {K::system, "/sbin/mount"},
        {K::system, "/usr/bin/tool"},
        {K::system, "/usr/lib/libSystem.B.dylib"},
        {K::system, "/usr/libexec/rosetta/runtime"},
        {K::system, "/usr/share/man/man1/ls.1"},
        {K::system, "/cores/core.1"},
        {K::system, "/.fseventsd/fseventsd-uuid"},
        {K::system, "/.Spotlight-V100/VolumeConfiguration.plist"},
        {K::system, "/.vol/0"},
        {K::system, "/.file"},
        // The system's items in /Library.
        {K::system, "/Library/Apple/System/Library/Receipts/r.plist"},
        {K::system, "/Library/Security/CodeSigningAnchors.plist"},
        {K::system, "/Library/Keychains/System.keychain"},
        {K::system, "/Library/Preferences/SystemConfiguration/preferences.plist"},
        {K::system, "/Library/Preferences/com.apple.loginwindow.plist"},
        {K::system, "/Library/Preferences/.GlobalPreferences.plist"},
        {K::system, "/Library/Preferences/com.apple.TimeMachine.plist"},
        {K::system, "/Library/Application Support/com.apple.TCC/TCC.db"},
        {K::system, "/Library/Application Support/Apple/ParentalControls/settings.plist"},
        {K::system, "/Library/Application Support/CrashReporter/SubmitDiagInfo.domains"},
        {K::system, "/Library/Receipts/InstallHistory.plist"},
        {K::system, "/Library/Updates/index.plist"},
        {K::system, "/Library/StagedExtensions/Library/Extensions/x.kext"},
        {K::system, "/Library/SystemExtensions/db.plist"},
        {K::system, "/Library/Filesystems/acfs.fs/Contents/Info.plist"},
        {K::system, "/Library/DirectoryServices/DefaultLocalDB/Default"},
        {K::system, "/Library/LaunchDaemons/com.apple.installer.cleanupinstaller.plist"},
        {K::system, "/Library/LaunchAgents/com.apple.AirPortBaseStationAgent.plist"},
        {K::system, "/Library/PrivilegedHelperTools/com.apple.helper"},
        {K::system, "/Library/Audio/Plug-Ins/HAL/Builtin.driver"},
        {K::system, "/Library/Fonts/Arial Unicode.ttf"},
        {K::system, "/Library/ColorSync/Profiles/Displays/p.icc"},
        {K::system, "/Library/Image Capture/Devices/d.app"},
        {K::system, "/Library/Printers/InstalledPrinters.plist"},
        {K::system, "/Library/Sandbox/Profiles/p.sb"},
        {K::system, "/Library/Server/Web/Config/c.conf"},
        {K::system, "/Library/User Pictures/Animals/Eagle.heic"},
        {K::system, "/Library/Desktop Pictures/Sonoma.heic"},
        {K::system, "/Library/Documentation/License.lpdf"},
        {K::system, "/Library/Managed Preferences/com.apple.mdm.plist"},
        {K::system, "/Library/OSAnalytics/Preferences/p.plist"},
        {K::system, "/Library/Bluetooth/com.apple.Bluetooth.plist"},
        {K::system, "/Applications/Safari.app/Contents/Info.plist"},
        {K::system, "/Applications/Utilities/Terminal.app/Contents/Info.plist"},
        // Other makers' items outside the places the cleans reach.
        {K::otherMakers, "/Library/Application Support/com.vendor.app/settings.plist"},
        {K::otherMakers, "/Library/Frameworks/Vendor.framework/Vendor"},
        {K::otherMakers, "/Library/Extensions/Vendor.kext/Contents/Info.plist"},
        {K::otherMakers, "/Library/Input Methods/Vendor.app/Contents/Info.plist"},
        {K::otherMakers, "/Library/QuickLook/Vendor.qlgenerator/Contents/Info.plist"},
        {K::otherMakers, "/Library/Screen Savers/Vendor.saver/Contents/Info.plist"},
        {K::otherMakers, "/Library/Services/Vendor.workflow/Contents/Info.plist"},
        {K::otherMakers, "/Library/Developer/CommandLineTools/usr/bin/clang"},
        {K::otherMakers, "/usr/local/bin/vendor-tool"},
        {K::otherMakers, "/opt/vendor/bin/tool"},
        // The places the cleans reach, with other makers' items in them.
        {K::cleanable, "/Library/Caches/com.vendor.cache/cache.db"},
        {K::cleanable, "/Library/Caches/com.apple.iconservices.store"},
        {K::cleanable, "/Library/Logs/DiagnosticReports/Vendor.crash"},
        {K::cleanable, "/Library/Logs/vendor.log"},
        {K::cleanable, "/private/var/log/system.log"},
        {K::cleanable, "/private/var/log/asl/2026.12.18.asl"},
        {K::cleanable, "/private/var/log/install.log"},
        {K::cleanable, "/Library/Spotlight/Vendor.mdimporter/Contents/Info.plist"},
        {K::cleanable, "/Library/PreferencePanes/Vendor.prefPane/Contents/Info.plist"},
        {K::cleanable, "/Library/Internet Plug-Ins/Vendor.plugin/Contents/Info.plist"},
        {K::cleanable, "/Library/Preferences/com.vendor.app.plist"},
        {K::cleanable, "/Library/LaunchDaemons/com.vendor.helper.plist"},
        {K::cleanable, "/Library/LaunchAgents/com.vendor.agent.plist"},
        {K::cleanable, "/Library/PrivilegedHelperTools/com.vendor.helper"},
        {K::cleanable, "/Library/StartupItems/Vendor/Vendor"},
        {K::cleanable, "/Applications/Vendor.app/Contents/MacOS/Vendor"},
    };
    return layout;
}

// The ASSERT inside needs a function returning void, and on failure it leaves only this function.
// The caller carries on with a partly made layout unless it checks for a fatal failure itself.
void makeMacLayout(TempRoot& root) {
    for (const auto& l : macLayout()) {
        // These three are links, not files. A regular file written at /etc would take the name the
        // link needs, and the link step below would then find the name in use and leave it alone.
        // The entries beneath them are listed by their /private paths, so writing them doesn't
        // depend on the links.
        if (l.path == "/etc" || l.path == "/var" || l.path == "/tmp") continue;
        // A file that is already there keeps its contents. In a root set up by HelperRootTest, for
        // example, /Library/Security/CodeSigningAnchors.plist holds the real test anchors, and
        // filler bytes over it would leave the helpers without them.
        if (!root.exists(l.path)) root.writeFile(l.path, kMacLayoutBytes);
    }
    // The root's links, relative as the system lays them.
    for (const char* link : {"etc", "var", "tmp"}) {
        // An existing name is left as it is, since symlink() fails with EEXIST on a name in use
        // and the assertion would then stop the layout.
        if (!root.exists(std::string("/") + link)) {
            // For "etc" this makes a link at the host path of /etc with the text "private/etc".
            // The relative text resolves beside the link, inside the temporary root;
            // "/private/etc" would lead out to the machine's own folder.
            ASSERT_EQ(::symlink((std::string("private/") + link).c_str(),
                                root.host(std::string("/") + link).c_str()),
                      0);
        }
    }
    // These bundles need a readable identifier, so their lists are real XML in place of the
    // filler. Code that compares contents with kMacLayoutBytes must leave these three paths out.
    // The other Info.plist entries, such as Vendor.prefPane's, keep the filler and don't parse as
    // property lists.
    const std::pair<std::string, std::string> bundles[] = {
        {"/System/Applications/Chess.app", "com.apple.Chess"},
        {"/Applications/Safari.app", "com.apple.Safari"},
        {"/Applications/Utilities/Terminal.app", "com.apple.Terminal"}};
    // Written without an exists() check, because the loop over the table has just put filler at
    // these paths. A list that a test placed there beforehand is replaced too. The identifier goes
    // into the XML unescaped, so it must not contain characters such as & or <.
    for (const auto& [bundle, identifier] : bundles)
        root.writeFile(bundle + "/Contents/Info.plist",
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n"
                       "<dict>\n\t<key>CFBundleIdentifier</key>\n\t<string>" +
                           identifier + "</string>\n</dict>\n</plist>\n");
}

}  // namespace testsupport
