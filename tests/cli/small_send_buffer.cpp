// Preloaded into kelvanto-cli by the broker tests: every TCP socket it
// connects gets a send buffer of a few kilobytes, as on a congested link,
// where loopback would give it a megabyte. A frozen link then fills it
// within a second, and messages wait inside libmosquitto.
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>

using Connect = int (*)(int, const sockaddr*, socklen_t);

extern "C" int connect(int fd, const sockaddr* address, socklen_t length) {
    static Connect real = reinterpret_cast<Connect>(dlsym(RTLD_NEXT, "connect"));
    if (address && (address->sa_family == AF_INET || address->sa_family == AF_INET6)) {
        const int small = 4096;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    }
    return real(fd, address, length);
}
