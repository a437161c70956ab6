#pragma once
// Asks a real Firefox, started headless on a profile, what it shows: the session speaks the
// browser's remote protocol (length-prefixed JSON over a local socket), with system access so
// that a script runs with the browser's own modules.

#include <string>
#include <vector>

namespace testsupport {

struct FirefoxSession {
    std::string failure;  // empty when Firefox started, answered every request and quit
    std::vector<std::string> answers;  // the JSON result of each request, in order
};

// Starts `firefox` on the profile folder with the environment entries (NAME=value), asks
// each request (a command and its JSON parameters) in a chrome context, then makes it quit.
struct FirefoxRequest {
    std::string command, parameters;
};
FirefoxSession askFirefox(const std::string& firefox, const std::string& profile,
                          const std::vector<std::string>& environment,
                          const std::vector<FirefoxRequest>& requests);

// The request for the download list Firefox's Library window shows (its history downloads):
// one "<source address> <target path>" string each.
FirefoxRequest firefoxDownloadList();
// The request that loads the address in the session's tab.
FirefoxRequest firefoxNavigate(const std::string& url);

}  // namespace testsupport
