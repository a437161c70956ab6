#pragma once
// Raw peers of the XPC stand-in, for tests that write frames themselves: the greeting a server
// opens every connection with, and the echo a client answers it with before anything else.

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

#include "Platform/XPC/XPCWire.h"

namespace testsupport {

// A socket connected to the service `name` under the host folder `hostRoot`, passing its
// credentials as the stand-in's own clients do; -1 when it cannot connect.
int connectToService(const std::string& hostRoot, const std::string& name);

// One frame read from a socket, waiting up to 30 seconds; nullopt at the end, on a time-out or
// for a malformed frame.
std::optional<platform::xpcwire::Frame> readFrame(int fd);

// Client side: waits for the server's greeting and sends it back unchanged (its bytes are the
// echo). Makes only system calls, so a child forked from a threaded test may use it. False when
// no greeting came.
bool answerGreeting(int fd);

// Server side: greets the client with a nonce and reads its echo. False when the client's
// first frame is not the echo.
bool greetClient(int fd);

// Sends the bytes with the credentials given (SCM_CREDENTIALS), as a process may that names
// another pid of a pid namespace its user namespace owns. Only system calls.
bool sendWithCredentials(int fd, const char* bytes, size_t size, pid_t pid, uid_t uid, gid_t gid);

}  // namespace testsupport
