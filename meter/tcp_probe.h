#pragma once
// Whether a TCP connection to HOST:PORT can be made now: tried before each
// TLS connection to the broker, because libmosquitto 2.0 handles a refused
// non-blocking connect under TLS by trying the handshake again and again
// until its keepalive runs out. Built with publish only (POSIX sockets).
#include <functional>
#include <string>

namespace kelvanto::cli {

// True when a connection was made (and closed again). Otherwise false with
// the reason in *why: the system's error text, or "no answer within N s"
// after timeoutMs. stopped() is asked a few times a second; when it says
// true the probe gives up at once.
bool tcpReachable(const std::string& host, int port, int timeoutMs, const std::function<bool()>& stopped,
                  std::string* why);

}  // namespace kelvanto::cli
