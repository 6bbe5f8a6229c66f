/*
 * Resolves a host and tries its addresses in turn with non-blocking connects until one is
 * accepted, closing each socket straight away since only reachability matters. The reason is
 * written only on failure.
 */
#include "meter/tcp_probe.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kelvanto::cli {

bool tcpReachable(const std::string& host, int port, int timeoutMs, const std::function<bool()>& stopped,
                  std::string* why) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0) {
        *why = ::gai_strerror(rc);
        return false;
    }
    // The clock starts after name resolution, which blocks on its own, and one deadline covers the
    // whole address list.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool ok = false;
    int err = 0;
    for (addrinfo* a = found; a && !ok; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            err = errno;
            continue;
        }
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            ok = true;
        } else if (errno != EINPROGRESS) {
            err = errno;
        } else {
            err = ETIMEDOUT;
            while (!stopped() && std::chrono::steady_clock::now() < end) {
                pollfd p{fd, POLLOUT, 0};
                // Slices of 250 ms let a stop request be noticed soon; a timeout or an interrupted
                // poll goes round again.
                if (::poll(&p, 1, 250) <= 0) continue;
                socklen_t len = sizeof err;
                // Writable only means the connect has finished; SO_ERROR tells whether it
                // succeeded, with 0 for success.
                if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
                ok = err == 0;
                break;
            }
        }
        ::close(fd);
    }
    ::freeaddrinfo(found);
    if (!ok)
        *why = err == ETIMEDOUT ? "no answer within " + std::to_string((timeoutMs + 999) / 1000) + " s"
                                : std::strerror(err);
    return ok;
}

}  // namespace kelvanto::cli
