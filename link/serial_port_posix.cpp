#include "link/serial_port.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace kelvanto {
namespace {

speed_t speedFor(int baud) {
    switch (baud) {
        case 9600: return B9600;
        case 19200: return B19200;
        case 38400: return B38400;
        case 57600: return B57600;
        case 230400: return B230400;
        default: return B115200;
    }
}

}  // namespace

SerialPort::SerialPort() {
    // The reader's wake-up: a byte in a pipe ends its poll() at once, and
    // one written before it waits is not lost.
    if (::pipe(wakePipe_) == 0) {
        for (int fd : wakePipe_) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
    } else {
        wakePipe_[0] = wakePipe_[1] = -1;
    }
}

SerialPort::~SerialPort() {
    Close();
    for (int fd : wakePipe_)
        if (fd >= 0) ::close(fd);
}

std::string SerialPort::devicePath(const std::string& portName) {
    if (portName.find('/') != std::string::npos) return portName;
    return "/dev/" + portName;
}

std::string SerialPort::shownName(const std::string& portName) { return devicePath(portName); }

std::string SerialPort::systemErrorText(int code) { return std::strerror(code); }

bool SerialPort::inUseError(int code) { return code == EBUSY; }

std::string SerialPort::openFailureHint(int code, const std::string& devicePath) {
    if (code != EACCES) return std::string();
    struct stat st {};
    if (::stat(devicePath.c_str(), &st) != 0)
        return "Serial ports belong to the group \"dialout\": add your user to it (sudo usermod -aG dialout $USER), "
               "then log out and log in again.";
    const auto groupName = [](gid_t gid) -> std::string {
        if (const struct group* g = ::getgrgid(gid)) return g->gr_name;
        return std::to_string(gid);
    };
    const std::string group = groupName(st.st_gid);
    // Joining the port's group is advice worth giving only when that group
    // may use the port, and never for root's group, which opens far more
    // than serial ports.
    const bool groupMayUse = (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
    if (groupMayUse && st.st_gid != 0)
        return "Serial ports belong to the group \"" + group + "\": add your user to it (sudo usermod -aG " + group +
               " $USER), then log out and log in again.";
    std::string owner = std::to_string(st.st_uid);
    if (const struct passwd* p = ::getpwuid(st.st_uid)) owner = p->pw_name;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return devicePath + " belongs to " + owner + ":" + group + " with mode " + mode +
           ": ask an administrator to give your user access to it, for example by a udev rule that gives it a "
           "group you are in.";
}

int SerialPort::Open(const std::string& path, int baud, int parity, int stopBits, int dataBits) {
    std::unique_lock<std::shared_mutex> lock(portLock_);
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        setError("Open(): CreateFile() failed, invalid handle value\r\n", errno);
        return 0;
    }
    // The meter belongs to one program at a time. TIOCEXCL (below) keeps
    // others out, but root passes it by; an advisory lock on the device
    // stops every program that honours it, root included, and goes away
    // with the descriptor however this process ends.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno == EWOULDBLOCK ? EBUSY : errno;
        ::close(fd);
        setError("Open(): CreateFile() failed, port in use\r\n", err);
        return 0;
    }
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) {
        const int err = errno;
        ::close(fd);
        setError("Open(): GetCommState() failed\r\n", err);
        return 0;
    }
    // Raw bytes both ways: the protocol is binary.
    ::cfmakeraw(&tio);
    ::cfsetispeed(&tio, speedFor(baud));
    ::cfsetospeed(&tio, speedFor(baud));
    tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB);
    tio.c_cflag |= CREAD | CLOCAL;
    switch (dataBits) {
        case 5: tio.c_cflag |= CS5; break;
        case 6: tio.c_cflag |= CS6; break;
        case 7: tio.c_cflag |= CS7; break;
        default: tio.c_cflag |= CS8; break;
    }
    if (parity == 1) tio.c_cflag |= PARENB | PARODD;
    if (parity == 2) tio.c_cflag |= PARENB;
    if (stopBits == 2) tio.c_cflag |= CSTOPB;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
        const int err = errno;
        ::close(fd);
        setError("Open(): SetCommState() failed\r\n", err);
        return 0;
    }
    // The meter belongs to one program at a time.
    ::ioctl(fd, TIOCEXCL);
    fd_ = fd;
    const std::string::size_type slash = path.rfind('/');
    portName_ = path.compare(0, 5, "/dev/") == 0 && slash == 4 ? path.substr(5) : path;
    return 1;
}

void SerialPort::Close() {
    std::unique_lock<std::shared_mutex> lock(portLock_);
    if (fd_ >= 0) {
        // Give up exclusive use explicitly: the device may stay open elsewhere
        // (a pseudo-terminal's server), and the flag would lock us out.
        ::ioctl(fd_, TIOCNXCL);
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
        fd_ = -1;
    }
    portName_.clear();
    lock.unlock();
    // A reader waiting on the old descriptor looks again.
    wakeWaiter();
}

void SerialPort::wakeWaiter() {
    if (wakePipe_[1] < 0) return;
    const char one = 1;
    // A full pipe already holds a wake-up.
    while (::write(wakePipe_[1], &one, 1) < 0 && errno == EINTR) {
    }
}

bool SerialPort::waitForInput(int timeoutMs, bool watchPort) {
    int fd = -1;
    if (watchPort) {
        // Not held while waiting: a close must not wait for the reader. A
        // descriptor closed meanwhile ends the poll (the close also wakes
        // it), and the caller reads under the lock.
        std::shared_lock<std::shared_mutex> lock(portLock_);
        fd = fd_;
    }
    pollfd pfd[2] = {{wakePipe_[0], POLLIN, 0}, {fd, POLLIN, 0}};
    const nfds_t count = fd >= 0 ? 2 : 1;
    int r;
    do {
        r = ::poll(pfd, count, timeoutMs < 0 ? -1 : timeoutMs);
    } while (r < 0 && errno == EINTR);
    if (r <= 0) return false;
    if (pfd[0].revents & POLLIN) {
        char drain[64];
        while (::read(wakePipe_[0], drain, sizeof drain) > 0) {
        }
    }
    return count == 2 && pfd[1].revents != 0;
}

bool SerialPort::isOpen() const {
    std::shared_lock<std::shared_mutex> lock(portLock_);
    return fd_ >= 0;
}

std::string SerialPort::portNameText() const {
    std::shared_lock<std::shared_mutex> lock(portLock_);
    return fd_ >= 0 ? portName_ : std::string("No Comm");
}

int SerialPort::WriteData(const void* bytes, int count) {
    if (count < 1) return 0;
    std::shared_lock<std::shared_mutex> lock(portLock_);
    if (fd_ < 0) {
        setError("WriteData(): WriteFile() failed", EBADF);
        return -1;
    }
    const auto* p = static_cast<const unsigned char*>(bytes);
    int written = 0;
    // The port is non-blocking: wait for room rather than spin, but never
    // for long, so a wedged adapter cannot freeze the caller.
    while (written < count) {
        const ssize_t n = ::write(fd_, p + written, static_cast<size_t>(count - written));
        if (n > 0) {
            written += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd pfd{fd_, POLLOUT, 0};
            const int r = ::poll(&pfd, 1, 1000);
            if (r > 0 && !(pfd.revents & (POLLERR | POLLHUP | POLLNVAL))) continue;
            setError("WriteData(): GetOverlappedResult() failed", r == 0 ? ETIMEDOUT : EIO);
            return -1;
        }
        setError("WriteData(): WriteFile() failed", n < 0 ? errno : EIO);
        return -1;
    }
    return written;
}

int SerialPort::waitingBytes(int fd) const {
    int waiting = 0;
    if (::ioctl(fd, FIONREAD, &waiting) != 0) return -1;
    return waiting;
}

int SerialPort::ReadData(void* buffer, int count, int waitMs) {
    if (count < 1) return 0;
    std::shared_lock<std::shared_mutex> lock(portLock_);
    if (fd_ < 0) {
        setError("ReadData(): CreateEvent() failed", EBADF);
        return -1;
    }
    pollfd pfd{fd_, POLLIN, 0};
    int r;
    do {
        r = ::poll(&pfd, 1, waitMs);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        setError("ReadData(): WaitForSingleObject() failed", errno);
        return -1;
    }
    ssize_t n;
    do {
        n = ::read(fd_, buffer, static_cast<size_t>(count));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno == EAGAIN) return 0;  // running out of time is not an error
        setError("ReadData(): ReadFile() failed", errno);
        return -1;
    }
    return static_cast<int>(n);
}

int SerialPort::ReadAvailable(void* buffer) {
    int waiting;
    {
        std::shared_lock<std::shared_mutex> lock(portLock_);
        if (fd_ < 0) return -1;
        waiting = waitingBytes(fd_);
    }
    if (waiting <= 0) return -1;
    if (waiting > kReadAreaSize) waiting = kReadAreaSize;
    const int n = ReadData(buffer, waiting, 1);
    return n < 0 ? 0 : n;
}

int SerialPort::ReadIfAvailable(void* buffer, int count) {
    int waiting;
    {
        std::shared_lock<std::shared_mutex> lock(portLock_);
        if (fd_ < 0) return -1;
        waiting = waitingBytes(fd_);
    }
    if (waiting < count) return -1;
    return ReadData(buffer, count, 1);
}

void SerialPort::Purge() {
    std::unique_lock<std::shared_mutex> lock(portLock_);
    if (fd_ >= 0) ::tcflush(fd_, TCIOFLUSH);
}

bool SerialPort::deviceLost(int* err) {
    std::shared_lock<std::shared_mutex> lock(portLock_);
    if (fd_ < 0) return false;
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, 0) < 0) return false;
    if (!(pfd.revents & (POLLHUP | POLLERR | POLLNVAL))) return false;
    // A hang-up with bytes still waiting is reported once they are read.
    if ((pfd.revents & POLLIN) && waitingBytes(fd_) > 0) return false;
    int e = EIO;
    if (pfd.revents & POLLNVAL) e = EBADF;
    char probe;
    const ssize_t n = ::read(fd_, &probe, 0);
    if (n < 0 && errno != EAGAIN) e = errno;
    if (err) *err = e;
    return true;
}

}  // namespace kelvanto
