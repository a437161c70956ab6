// The application's privileged helper (a stand-in, run by launchd as root).

#include <string>
#include <vector>

#include "Host/PrivilegedEventHelper/HelperProgram.h"

int main(int argc, char** argv) {
    return eventhelper::runHelperProgram(std::vector<std::string>(argv, argv + argc));
}
