// The executable of the sample application bundles: it runs until asked to quit (SIGTERM or
// SIGINT) and then exits with status 0, as an application does on a polite request.
#include <csignal>

int main() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    int received = 0;
    sigwait(&set, &received);
    return 0;
}
