#pragma once
// `tessaly-host clean privacy`: scan the privacy traces, tick what was asked, run the cleaner of
// each chosen category and print what each returned.

#include <string>
#include <vector>

namespace host {

struct Scanner;

// args as `clean` got them, the scanner's name first.
int commandCleanPrivacy(const Scanner& scanner, const std::vector<std::string>& args,
                        const std::string& catalogue);

}  // namespace host
