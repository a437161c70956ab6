#pragma once
// The current user's launchd services with their states ("Start" enabled, "Close" disabled),
// read from the "disabled services" block of `launchctl print-disabled` (labels as printed,
// quoted, blanks kept; a label that would not print back the same is skipped with a log
// line), and tied to the installed application of their vendor (the first two components of
// an identifier) whose identifier the label is or begins with up to a dot, the longest such
// one. Only applications under /Applications or the user's ~/Applications that are trusted
// (see trustedApplication) are considered. In the "disabled services" blocks (every one is
// read) only "true" and "false" are states; a label with another value is skipped with a log
// line.
//
// getAllAssociationApp blocks its caller while launchctl and mdfind run; finishFunc runs once,
// on a serial runner of the call's own, possibly after the call has returned. Nothing is
// written. When launchctl gives no answer (it cannot be started, fails or does not end in
// time) nothing tells which services are there: the result is empty and the OrWhy form says
// why; another problem only shrinks the result.

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Tessaly/Model/Common.h"

namespace tessaly {

class LoginItemsAndLauchAgentsService {
  public:
    enum class LoginItemDisableStatus : Int { disabledServices = 1, associations = 2 };
    static std::optional<LoginItemDisableStatus> LoginItemDisableStatusFromRawValue(Int raw);

    // Status -> label -> "Start" or "Close".
    using LaunchStates = std::map<LoginItemDisableStatus, std::map<std::string, std::string>>;
    // Vendor key -> application bundles.
    using VendorApps = std::map<std::string, std::set<URL>>;
    // Application bundle -> (label, state), in the order the labels were met.
    using Associations = std::map<URL, std::vector<std::pair<std::string, std::string>>>;

    LoginItemsAndLauchAgentsService() = default;

    static void getAllAssociationApp(std::function<void(const Associations&)> finishFunc);
    // The same with why the services could not be listed ("" when they were).
    static void getAllAssociationAppOrWhy(
        std::function<void(const Associations&, const std::string& why)> finishFunc);
    // The bundles Spotlight lists, by vendor; `finish` runs once, on the call's own runner.
    static void getApp(std::function<void(const VendorApps&)> finish);

    // The label is the identifier, or the identifier followed by "." and more.
    static bool identifierMatchesLabel(const std::string& identifier, const std::string& label);
    // A bundle under /Applications or ~/Applications whose every path component, the bundle
    // included, is walked without following a link and belongs to root or the current user,
    // and whose Contents, Contents/MacOS and executable (CFBundleExecutable) are real entries
    // of root or the user that nobody but they, root's group or the administrators may change:
    // the only applications a login item is tied to or starts.
    static bool trustedApplication(const URL& url);

  private:
    friend class LoginItemsTestAccess;

    // The states and why launchctl gave none ("" when it answered).
    static std::pair<LaunchStates, std::string> readDisableServiceInfo();
    static LaunchStates parseDisableServiceInfo(const std::string& output);
    static std::vector<std::string> regexGetSub(const std::string& pattern, const std::string& str);
    static Associations associate(const LaunchStates& states, const VendorApps& apps);
};

}  // namespace tessaly
