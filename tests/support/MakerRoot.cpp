/*
 * Fills a temporary root with applications, their support files and launchd jobs, Apple's own
 * support items and an install history, so that matching files to applications can be tested on
 * lifelike names. The tables hold paths in a short form: a leading "~" stands for the home folder
 * and a trailing "/" marks a folder. The writers resolve that form through inHome() when they
 * write, so one table serves a root with any home. writeApplication() lays down a whole
 * application, while writeItems() lays down only its support files.
 */
#include "tests/support/MakerRoot.h"

#include <gtest/gtest.h>

#include "Platform/Encoding/PropertyList.h"
#include "tests/support/AppBuilder.h"

namespace testsupport {
namespace {

// Each prefix ends in "/", so a table entry only adds the rest of the path. UA is the user's
// LaunchAgents folder and LA the one in /Library; likewise AS and LAS, P and LP. These strings are
// built during static initialisation, and the tables that use them on their first call. Calling a
// table function from another file's static initialiser could therefore read them before they
// exist.
const std::string AS = "~/Library/Application Support/", P = "~/Library/Preferences/",
                  C = "~/Library/Containers/", S = "~/Library/Saved Application State/",
                  L = "~/Library/Logs/", UA = "~/Library/LaunchAgents/", WK = "~/Library/WebKit/",
                  LA = "/Library/LaunchAgents/", LD = "/Library/LaunchDaemons/",
                  H = "/Library/PrivilegedHelperTools/", LAS = "/Library/Application Support/",
                  LP = "/Library/Preferences/";

// A folder is made by putting a small file named data in it, so it is not empty. With the home
// /Users/alice, "~/Library/Logs/Unity/" gives /Users/alice/Library/Logs/Unity/data, while
// "~/Library/Preferences/notion.id.plist" is written as that file itself. Dropping the final "/"
// from a table entry thus turns the folder into a file.
void writeItem(TempRoot& root, const std::string& path) {
    const std::string at = inHome(path, root.home());
    // The empty check comes first because back() on an empty string is undefined.
    if (!at.empty() && at.back() == '/')
        root.writeFile(at + "data", "x");
    else
        root.writeFile(at, "x");
}

// Writes the job's property list, then the application bundle that holds its program if the job
// names one, then the program itself. The list, bundle and program paths all pass through
// inHome(), so a job may belong to the user or to the system.
void writeJob(TempRoot& root, const MakerJob& job) {
    const std::string list = inHome(job.list, root.home());
    // The label is the list's file name without its extension, so the two agree:
    // com.docker.vmnetd.plist gives com.docker.vmnetd. If the path has no "/", rfind() returns
    // npos, adding one wraps it to 0, and the whole string is taken.
    std::string label = list.substr(list.rfind('/') + 1);
    // Drops the six characters of ".plist" without looking at them, so a job's list must end that
    // way. A name shorter than six characters would wrap the size around and make resize() throw.
    label.resize(label.size() - 6);
    platform::PlistDict dict;
    dict.set("Label", label);
    // The path is expanded before it goes into the list, so the list names the same path at which
    // the program is written below, without a "~".
    dict.set("ProgramArguments", platform::PlistValue(platform::PlistArray{
                                     platform::PlistValue(inHome(job.program, root.home()))}));
    root.writeFile(list, *platform::serializePlist(platform::PlistValue(std::move(dict)),
                                                   platform::PlistFormat::XML));
    // Jobs given as just a list and a program, such as Docker's two, have an empty identifier and
    // get no bundle. The bundle is made before the program, so that the check below can see a
    // program that is already in place.
    if (!job.bundleIdentifier.empty())
        makeApp(root, inHome(job.bundle, root.home()), job.bundleIdentifier, job.bundleName, 10);
    const std::string program = inHome(job.program, root.home());
    // A program that is already there is kept. The Creative Cloud job starts the application's own
    // executable, which writeApplication() has written before it comes to the jobs, and this check
    // stops the job from replacing it.
    if (!root.exists(program)) root.writeFile(program, "program");
    // Done for a program that was already there as well, so the job's target is executable either
    // way.
    root.chmod(program, 0755);
}

}  // namespace

// Only the first character is looked at: "~/Library/Logs/" with the home /Users/alice becomes
// /Users/alice/Library/Logs/, and an absolute or empty path comes back unchanged. The form
// "~name/" is not understood; the name would simply be joined to the home path.
std::string inHome(const std::string& path, const std::string& home) {
    return !path.empty() && path.front() == '~' ? home + path.substr(1) : path;
}

// Entries are filled by position: bundle, identifier, items, jobs, blessed helpers, and for some a
// final name. The empty braces in Slack's entry hold the places of the jobs and helpers so that
// the name lands in the last field. Item names often don't follow from the identifier:
// com.microsoft.VSCode keeps its data in Code/, and us.zoom.xos has ZoomChat.plist. Some makers
// appear more than once, such as Microsoft and com.panic, so a shared prefix doesn't settle which
// application owns an item.
const std::vector<MakerApp>& realisticApplications() {
    static const std::vector<MakerApp> apps = {
        {"/Applications/Google Chrome.app", "com.google.Chrome",
         {AS + "Google/Chrome/Default/", P + "com.google.Chrome.plist",
          S + "com.google.Chrome.savedState/", P + "com.google.Keystone.Agent.plist",
          AS + "com.google.Chrome/"},
         {{UA + "com.google.keystone.agent.plist",
           "~/Library/Google/GoogleSoftwareUpdate/GoogleSoftwareUpdate.bundle/Contents/Resources/"
           "GoogleSoftwareUpdateAgent.app/Contents/MacOS/GoogleSoftwareUpdateAgent",
           "~/Library/Google/GoogleSoftwareUpdate/GoogleSoftwareUpdate.bundle/Contents/Resources/"
           "GoogleSoftwareUpdateAgent.app",
           "com.google.Keystone.Agent", "GoogleSoftwareUpdateAgent"}}},
        {"/Applications/Brave Browser.app", "com.brave.Browser",
         {AS + "BraveSoftware/Brave-Browser/Default/", P + "com.brave.Browser.plist",
          S + "com.brave.Browser.savedState/"}},
        {"/Applications/iTerm.app", "com.googlecode.iterm2",
         {AS + "iTerm2/", P + "com.googlecode.iterm2.plist",
          S + "com.googlecode.iterm2.savedState/"}},
        {"/Applications/Tor Browser.app", "org.torproject.torbrowser",
         {AS + "TorBrowser-Data/Browser/", S + "org.torproject.torbrowser.savedState/",
          P + "org.torproject.torbrowser.plist"}},
        {"/Applications/Unity Hub.app", "com.unity3d.unityhub",
         {AS + "UnityHub/", AS + "Unity/", P + "com.unity3d.unityhub.plist", L + "Unity/"}},
        {"/Applications/Slack.app", "com.tinyspeck.slackmacgap",
         {AS + "Slack/", C + "com.tinyspeck.slackmacgap/", P + "com.tinyspeck.slackmacgap.plist",
          S + "com.tinyspeck.slackmacgap.savedState/"},
         {},
         {},
         "Slack"},
        {"/Applications/Visual Studio Code.app", "com.microsoft.VSCode",
         {AS + "Code/User/", P + "com.microsoft.VSCode.plist", P + "com.microsoft.VSCode.helper.plist",
          S + "com.microsoft.VSCode.savedState/"}},
        {"/Applications/Microsoft Word.app", "com.microsoft.Word",
         {C + "com.microsoft.Word/", P + "com.microsoft.office.plist",
          P + "com.microsoft.autoupdate2.plist", P + "com.microsoft.autoupdate.fba.plist"},
         {{LD + "com.microsoft.autoupdate.helper.plist", H + "com.microsoft.autoupdate.helper"},
          {LA + "com.microsoft.update.agent.plist",
           LAS + "Microsoft/MAU2.0/Microsoft AutoUpdate.app/Contents/MacOS/Microsoft Update "
                 "Assistant.app/Contents/MacOS/Microsoft Update Assistant",
           LAS + "Microsoft/MAU2.0/Microsoft AutoUpdate.app", "com.microsoft.autoupdate2",
           "Microsoft AutoUpdate"}},
         {"com.microsoft.autoupdate.helper"},
         "Microsoft Word"},
        {"/Applications/Microsoft Excel.app", "com.microsoft.Excel",
         {C + "com.microsoft.Excel/", S + "com.microsoft.Excel.savedState/"},
         {},
         {},
         "Microsoft Excel"},
        {"/Applications/Microsoft Teams.app", "com.microsoft.teams2",
         {C + "com.microsoft.teams2/", C + "com.microsoft.teams2.launcher/",
          C + "com.microsoft.teams2.notificationcenter/"}},
        {"/Applications/zoom.us.app", "us.zoom.xos",
         {AS + "zoom.us/", P + "us.zoom.xos.plist", L + "zoom.us/", P + "ZoomChat.plist",
          S + "us.zoom.xos.savedState/"},
         {{LD + "us.zoom.ZoomDaemon.plist", H + "us.zoom.ZoomDaemon"}},
         {"us.zoom.ZoomDaemon"}},
        {"/Applications/Spotify.app", "com.spotify.client",
         {AS + "Spotify/", P + "com.spotify.client.plist", S + "com.spotify.client.savedState/"}},
        {"/Applications/Discord.app", "com.hnc.Discord",
         {AS + "discord/", P + "com.hnc.Discord.plist", S + "com.hnc.Discord.savedState/"}},
        {"/Applications/Docker.app", "com.docker.docker",
         {C + "com.docker.docker/", P + "com.docker.docker.plist", AS + "Docker Desktop/"},
         {{LD + "com.docker.vmnetd.plist", H + "com.docker.vmnetd"},
          {LD + "com.docker.socket.plist", H + "com.docker.socket"}},
         {"com.docker.vmnetd", "com.docker.socket"}},
        {"/Applications/Firefox.app", "org.mozilla.firefox",
         {AS + "Firefox/Profiles/abcd.default-release/", P + "org.mozilla.firefox.plist",
          S + "org.mozilla.firefox.savedState/", AS + "Mozilla/"}},
        {"/Applications/Dropbox.app", "com.getdropbox.dropbox",
         {AS + "Dropbox/", P + "com.getdropbox.dropbox.plist", P + "com.dropbox.DropboxMacUpdate.plist",
          C + "com.getdropbox.dropbox.fileprovider/"},
         {{UA + "com.dropbox.DropboxMacUpdate.agent.plist",
           "~/Library/DropboxMacUpdate.app/Contents/MacOS/DropboxMacUpdate",
           "~/Library/DropboxMacUpdate.app", "com.dropbox.DropboxMacUpdate", "DropboxMacUpdate"}}},
        {"/Applications/1Password 7.app", "com.agilebits.onepassword7",
         {C + "com.agilebits.onepassword7/", C + "com.agilebits.onepassword7-launcher/",
          C + "2BUA8C4S2C.com.agilebits.onepassword7-helper/"}},
        {"/Applications/Adobe Photoshop 2024/Adobe Photoshop 2024.app", "com.adobe.Photoshop",
         {AS + "Adobe/", P + "com.adobe.Photoshop.plist", P + "Adobe Photoshop 2024 Settings/",
          L + "Adobe/", LAS + "Adobe/"},
         {{LD + "com.adobe.ARMDC.Communicator.plist", H + "com.adobe.ARMDC.Communicator"},
          {LD + "com.adobe.ARMDC.SMJobBlessHelper.plist", H + "com.adobe.ARMDC.SMJobBlessHelper"}}},
        {"/Applications/Utilities/Adobe Creative Cloud/ACC/Creative Cloud.app",
         "com.adobe.acc.AdobeCreativeCloud",
         {P + "com.adobe.acc.AdobeCreativeCloud.plist", AS + "Adobe Creative Cloud/"},
         {{LA + "com.adobe.AdobeCreativeCloud.plist",
           "/Applications/Utilities/Adobe Creative Cloud/ACC/Creative Cloud.app/Contents/MacOS/"
           "Creative Cloud"}}},
        {"/Applications/IntelliJ IDEA.app", "com.jetbrains.intellij",
         {AS + "JetBrains/IntelliJIdea2023.3/", L + "JetBrains/", P + "com.jetbrains.intellij.plist",
          S + "com.jetbrains.intellij.savedState/"}},
        {"/Applications/Postman.app", "com.postmanlabs.mac",
         {AS + "Postman/", P + "com.postmanlabs.mac.plist", S + "com.postmanlabs.mac.savedState/"}},
        {"/Applications/Steam.app", "com.valvesoftware.steam",
         {AS + "Steam/", P + "com.valvesoftware.steam.plist"},
         {{UA + "com.valvesoftware.steamclean.plist",
           "~/Library/Application Support/Steam/Steam.AppBundle/Steam/Contents/MacOS/steamclean"}}},
        {"/Applications/VLC.app", "org.videolan.vlc",
         {AS + "org.videolan.vlc/", P + "org.videolan.vlc.plist", S + "org.videolan.vlc.savedState/"}},
        {"/Applications/Telegram.app", "ru.keepcoder.Telegram", {C + "ru.keepcoder.Telegram/"}},
        {"/Applications/WhatsApp.app", "net.whatsapp.WhatsApp", {C + "net.whatsapp.WhatsApp/"}},
        {"/Applications/Notion.app", "notion.id",
         {AS + "Notion/", P + "notion.id.plist", S + "notion.id.savedState/"}},
        {"/Applications/Figma.app", "com.figma.Desktop",
         {AS + "Figma/", P + "com.figma.Desktop.plist", S + "com.figma.Desktop.savedState/"}},
        {"/Applications/Signal.app", "org.whispersystems.signal-desktop",
         {AS + "Signal/", P + "org.whispersystems.signal-desktop.plist"}},
        {"/Applications/Sublime Text.app", "com.sublimetext.4",
         {AS + "Sublime Text/", P + "com.sublimetext.4.plist", S + "com.sublimetext.4.savedState/"}},
        {"/Applications/Obsidian.app", "md.obsidian", {AS + "obsidian/", P + "md.obsidian.plist"}},
        {"/Applications/Alfred 5.app", "com.runningwithcrayons.Alfred",
         {AS + "Alfred/", P + "com.runningwithcrayons.Alfred.plist",
          P + "com.runningwithcrayons.Alfred-Preferences.plist"}},
        {"/Applications/Rectangle.app", "com.knollsoft.Rectangle",
         {P + "com.knollsoft.Rectangle.plist", AS + "Rectangle/"}},
        {"/Applications/Transmit.app", "com.panic.Transmit",
         {AS + "Transmit/", P + "com.panic.Transmit.plist", C + "com.panic.Transmit.TransmitDisk/"}},
        {"/Applications/Nova.app", "com.panic.Nova", {AS + "Nova/", P + "com.panic.Nova.plist"}},
        {"/Applications/GarageBand.app", "com.apple.garageband10",
         {AS + "Logic/", AS + "GarageBand/", C + "com.apple.garageband10/"},
         {},
         {},
         "GarageBand"},
    };
    return apps;
}

// Many of these names carry no com.apple prefix, such as icdd/, pbs.plist,
// org.cups.PrintingPrefs.plist and group.com.apple.notes.plist, so a test of the prefix alone
// would not recognise them as the system's. The list mixes folders in the home with folders in
// /Library, in the same short form as the applications' items.
const std::vector<std::string>& appleSupportItems() {
    static const std::vector<std::string> items = {
        AS + "Wallpaper/", AS + "ContextStoreAgent/", AS + "homeenergyd/",
        AS + "iLifeMediaBrowser/", AS + "CloudKit/", AS + "AddressBook/", AS + "CallHistoryDB/",
        AS + "Knowledge/", AS + "com.apple.TCC/", AS + "FileProvider/", AS + "Dock/",
        AS + "CrashReporter/", AS + "icdd/", AS + "identityservicesd/",
        AS + "DifferentialPrivacy/", AS + "AppleMediaServices/", AS + "Animoji/",
        AS + "SyncServices/", AS + "com.apple.sharedfilelist/", AS + "MobileSync/",
        AS + "networkserviceproxy/", AS + "transparencyd/", AS + "familycircled/",
        AS + "Photos/", AS + "CoreParsec/", AS + "Accounts/", AS + "AppStore/",
        AS + "SesameKit/", AS + "Maps/", AS + "stickersd/", P + "com.apple.dock.plist",
        P + "com.apple.finder.plist", P + "pbs.plist", P + "diagnostics_agent.plist",
        P + "MobileMeAccounts.plist", P + "knowledge-agent.plist", P + "ByHost/",
        P + "loginwindow.plist", P + "org.cups.PrintingPrefs.plist",
        P + "group.com.apple.notes.plist", C + "com.apple.Safari/", C + "com.apple.mail/",
        C + "com.apple.Notes/", S + "com.apple.Terminal.savedState/", L + "DiagnosticReports/",
        L + "CoreSimulator/", "~/Library/Cookies/Cookies.binarycookies", WK + "com.apple.Safari/",
        LP + "SystemConfiguration/", LP + "OpenDirectory/", LP + "Audio/",
        LP + "org.cups.printers.plist", LP + "com.apple.TimeMachine.plist",
        LAS + "Apple/", LAS + "CrashReporter/", LAS + "Script Editor/"};
    return items;
}

// Called on its own, this gives the state after an application has been thrown away: its support
// files are there, but neither the bundle nor its jobs are written.
void writeItems(TempRoot& root, const MakerApp& app) {
    for (const auto& item : app.items) writeItem(root, item);
}

// Writes the bundle's Info.plist and executable first, then the support items, then the jobs. The
// executable has to come before the jobs because a job may name it as its program. The bundle path
// is used as it stands, without inHome(), so it must be absolute.
void writeApplication(TempRoot& root, const MakerApp& app) {
    platform::PlistDict info;
    info.set("CFBundleIdentifier", app.identifier);
    std::string name = app.bundle.substr(app.bundle.rfind('/') + 1);
    // Drops the four characters of ".app", which the bundle path must therefore end with. Only the
    // last extension goes: zoom.us.app gives zoom.us.
    name.resize(name.size() - 4);
    // The same name is used for the file in Contents/MacOS below; if the two differed, the list
    // would point to an executable that isn't there.
    info.set("CFBundleExecutable", name);
    // The key is left out when there are no blessed helpers. Photoshop is such a case: it has
    // helper jobs in /Library, but its Info.plist doesn't claim them, so they can be tied to it
    // only in some other way.
    if (!app.blessedHelpers.empty()) {
        platform::PlistDict blessed;
        // Maps a helper's label to a code requirement that checks the identifier alone. For
        // com.docker.vmnetd the value is: identifier "com.docker.vmnetd".
        for (const auto& label : app.blessedHelpers)
            blessed.set(label, "identifier \"" + label + "\"");
        info.set("SMPrivilegedExecutables", platform::PlistValue(std::move(blessed)));
    }
    root.writeFile(app.bundle + "/Contents/Info.plist",
                   *platform::serializePlist(platform::PlistValue(std::move(info)),
                                             platform::PlistFormat::XML));
    root.writeFile(app.bundle + "/Contents/MacOS/" + name, 100);
    writeItems(root, app);
    for (const auto& job : app.jobs) writeJob(root, job);
}

void writeAppleItems(TempRoot& root) {
    for (const auto& item : appleSupportItems()) writeItem(root, item);
}

// Each pair is a display name and a package identifier, recorded in the order given. The file is
// the same one that makeMacLayout() fills with filler bytes. That function leaves an existing file
// alone, so a history written first survives the layout.
void writeInstallHistory(TempRoot& root,
                         const std::vector<std::pair<std::string, std::string>>& installs) {
    platform::PlistArray records;
    for (const auto& [name, identifier] : installs) {
        platform::PlistDict r;
        // The date is taken as each record is made, so it changes from run to run, and tests
        // should not compare it with a fixed value.
        r.set("date", platform::PlistValue(platform::Date::now()));
        r.set("displayName", name);
        r.set("displayVersion", "1.0");
        // An array even for one identifier, since a single install can bring several packages.
        r.set("packageIdentifiers",
              platform::PlistValue(platform::PlistArray{platform::PlistValue(identifier)}));
        r.set("processName", "appstoreagent");
        records.push_back(platform::PlistValue(std::move(r)));
    }
    // One system update is added after the given installs, so the history has a record even when
    // the list of installs is empty, and a reader has to tell it from the applications. It carries
    // neither a date nor a displayVersion, so code that reads the history must cope with records
    // lacking those keys.
    platform::PlistDict update;
    update.set("displayName", "XProtectPlistConfigData");
    update.set("packageIdentifiers",
               platform::PlistValue(platform::PlistArray{
                   platform::PlistValue("com.apple.pkg.XProtectPlistConfigData_10_15.16U4288")}));
    update.set("processName", "softwareupdated");
    records.push_back(platform::PlistValue(std::move(update)));
    // The top level is the array of records itself, not a dictionary around it.
    root.writeFile("/Library/Receipts/InstallHistory.plist",
                   *platform::serializePlist(platform::PlistValue(std::move(records)),
                                             platform::PlistFormat::XML));
}

}  // namespace testsupport
