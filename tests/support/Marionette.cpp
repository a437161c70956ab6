/*
 * Runs one Firefox process per call of askFirefox and turns a list of requests into a list of raw
 * JSON results. The port file is cleared and the port preference written before the spawn; the
 * port is then polled for, a Connection opened on loopback, and each request sent only after the
 * previous answer arrived. A failure ends the request loop and leaves its text in the session,
 * beside the answers already gathered. Once the process has started, every path ends in reap, so
 * no child is left behind.
 */
#include "tests/support/Marionette.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace testsupport {

namespace marionettesupport {

using Clock = std::chrono::steady_clock;

// Escapes quotes, backslashes and newlines only, so the text must hold no other control
// characters. The text a"b becomes "a\"b", outer quotes included.
std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

// Owns one blocking loopback socket; copying is deleted so that the descriptor is closed once.
// After a failed connect, open() is false, and callers check it before using the others.
class Connection {
  public:
    explicit Connection(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ >= 0 &&
            ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            // Marks the object as not open and keeps the destructor from closing the same number
            // again.
            fd_ = -1;
        }
    }
    ~Connection() {
        if (fd_ >= 0) ::close(fd_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    bool open() const { return fd_ >= 0; }
    // One packet: its decimal length, a colon, then that many bytes.
    bool receive(std::string& packet) {
        std::string length;
        char c = 0;
        while (read(&c, 1) && c != ':') length += c;
        // When the stream ends early, c still holds a digit or 0, not the colon, so a cut-off
        // length is refused. Nine digits at most keep the number within what stoul can return. For
        // "5:hello" the length is "5" and five bytes follow.
        if (c != ':' || length.empty() || length.size() > 9) return false;
        packet.assign(std::stoul(length), '\0');
        return packet.empty() || read(packet.data(), packet.size());
    }
    bool send(const std::string& packet) {
        const std::string framed = std::to_string(packet.size()) + ":" + packet;
        size_t done = 0;
        // The socket may take only part of the data, so the rest is sent in further rounds.
        // MSG_NOSIGNAL turns a closed peer into a failed send instead of a SIGPIPE that would end
        // the test program.
        while (done < framed.size()) {
            ssize_t n = ::send(fd_, framed.data() + done, framed.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

  private:
    // Fills the whole buffer or fails. The 60 seconds apply to each wait for more bytes, not to
    // the packet as a whole; a closed connection (recv gives 0) fails at once.
    bool read(char* into, size_t size) {
        size_t done = 0;
        while (done < size) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 60000) <= 0) return false;
            ssize_t n = ::recv(fd_, into + done, size - done, 0);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    int fd_ = -1;
};

// Ends the process it started: by its own quitting, else by signal after a while.
void reap(pid_t pid) {
    const auto until = Clock::now() + std::chrono::seconds(60);
    int status = 0;
    // With WNOHANG, 0 means the child still runs; its pid, or -1 on an error, ends the loop. After
    // the kill, the blocking wait collects the child so that no zombie remains.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() > until) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace marionettesupport

FirefoxSession askFirefox(const std::string& firefox, const std::string& profile,
                          const std::vector<std::string>& environment,
                          const std::vector<FirefoxRequest>& requests) {
    using namespace marionettesupport;
    FirefoxSession session;
    // A file left by an earlier run would be read as this run's port, so it goes before the start.
    const std::string portFile = profile + "/MarionetteActivePort";
    ::unlink(portFile.c_str());
    {
        // A port of the system's choosing, written to the profile once the server listens.
        std::ofstream prefs(profile + "/user.js", std::ios::app);
        // Appending keeps the preferences the profile already has, and the end of the block closes
        // the stream, so the line is written out before Firefox starts.
        prefs << "user_pref(\"marionette.port\", 0);\n";
    }
    std::vector<std::string> argv = {firefox, "--headless", "--no-remote", "--marionette",
                                     "-remote-allow-system-access", "--profile", profile};
    // These arrays point into the strings of argv and environment, which must stay unchanged until
    // the spawn; each ends with the null pointer that posix_spawn requires.
    std::vector<char*> args, env;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : environment) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // The path is used as given, without a PATH search, and the child gets only the listed
    // environment, nothing from the test program's own. The error comes back as the result, not in
    // errno.
    const int rc = ::posix_spawn(&pid, firefox.c_str(), &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        session.failure = firefox + " did not start";
        return session;
    }
    int port = 0;
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (port == 0 && Clock::now() < until) {
        std::ifstream in(portFile);
        // A file that is missing or still empty makes the extraction fail; 0 then means "not yet"
        // and the loop tries again.
        if (!(in >> port)) port = 0;
        if (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (port == 0) {
        session.failure = "Firefox wrote no remote port";
        ::kill(pid, SIGKILL);
        // Killed first, since nobody asked this Firefox to quit and reap would otherwise wait out
        // its full minute.
        reap(pid);
        return session;
    }
    {
        // Lives in its own block so that the socket is closed before the process is waited for.
        Connection connection(port);
        std::string packet;
        // Raised before each send, so the first command carries 1, as in
        // [0,1,"WebDriver:NewSession",{}], and its answer must begin with [1,1,null, to count.
        int id = 0;
        // Each answer is [1, id, error, result]; an error is not null.
        auto ask = [&](const std::string& command, const std::string& parameters) {
            if (!connection.send("[0," + std::to_string(++id) + "," + jsonString(command) + "," +
                                 parameters + "]") ||
                !connection.receive(packet)) {
                session.failure = command + ": no answer";
                return false;
            }
            const std::string head = "[1," + std::to_string(id) + ",null,";
            // An error object in place of null, or another id, breaks the match; the whole packet
            // then becomes the failure text.
            if (packet.compare(0, head.size(), head) != 0) {
                session.failure = command + ": " + packet;
                return false;
            }
            // Drops the head and the closing bracket. For [1,2,null,{"value":5}] that is 22
            // characters less 10 and 1, leaving the 11 of {"value":5}.
            packet = packet.substr(head.size(), packet.size() - head.size() - 1);
            return true;
        };
        // The server speaks first: its greeting has to be read here, or it would be taken for the
        // answer to the first command.
        if (!connection.open() || !connection.receive(packet)) {
            session.failure = "no remote session on port " + std::to_string(port);
        } else if (ask("WebDriver:NewSession", "{}")) {
            bool chrome = false;
            for (const auto& request : requests) {
                const bool navigates = request.command == "WebDriver:Navigate";
                // Equal values mean that the current context is the wrong one. A session starts in
                // content, so a leading script request (false, false) switches to chrome, while a
                // leading navigation (true, false) needs no switch. Runs of the same kind switch
                // once.
                if (navigates == chrome &&
                    !ask("Marionette:SetContext",
                         std::string("{\"value\":") + (navigates ? "\"content\"" : "\"chrome\"") +
                             "}"))
                    break;
                chrome = !navigates;
                // Stopping here leaves fewer answers than requests; those present still match the
                // requests by position.
                if (!ask(request.command, request.parameters)) break;
                session.answers.push_back(packet);
            }
            // Sent after a failed request too, so that Firefox can end by itself and reap need not
            // kill it. Without a session no quit is sent, and reap's time limit applies.
            ask("Marionette:Quit", "{\"flags\":[\"eForceQuit\"]}");
        }
    }
    reap(pid);
    return session;
}

// The script is an async function called on the spot, whose promise gives the result. It needs
// ChromeUtils, hence the chrome context, which askFirefox picks for any command other than
// WebDriver:Navigate. The literals join without line breaks, so each statement needs its semicolon
// and a // comment would swallow the rest.
FirefoxRequest firefoxDownloadList() {
    const std::string script =
        "return (async () => {"
        "const { DownloadHistory } = ChromeUtils.importESModule("
        "\"resource://gre/modules/DownloadHistory.sys.mjs\");"
        "const { Downloads } = ChromeUtils.importESModule("
        "\"resource://gre/modules/Downloads.sys.mjs\");"
        "const list = await DownloadHistory.getList({type: Downloads.ALL});"
        "return (await list.getAll()).map(d => d.source.url + \" \" + d.target.path);"
        "})();";
    return {"WebDriver:ExecuteScript", "{\"script\":" + marionettesupport::jsonString(script) + ",\"args\":[]}"};
}

// The command name matters beyond the protocol: askFirefox compares it to choose the content
// context.
FirefoxRequest firefoxNavigate(const std::string& url) {
    return {"WebDriver:Navigate", "{\"url\":" + marionettesupport::jsonString(url) + "}"};
}

}  // namespace testsupport
