#include "link/file_open.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvanto {
namespace {

// How often a writer waiting for room in a FIFO looks whether it was
// abandoned: a stop never waits longer than this for the file.
constexpr int kWaitSliceMs = 20;

bool failWith(int err, std::string* error) {
    if (error) *error = std::strerror(err);
    return false;
}

HeldLogFile::Open openFailed(int err, std::string* error) {
    failWith(err, error);
    return HeldLogFile::Open::Failed;
}

}  // namespace

std::FILE* openFile(const std::string& utf8Path, const char* mode) { return std::fopen(utf8Path.c_str(), mode); }

HeldLogFile::Open HeldLogFile::open(const std::string& utf8Path, std::unique_ptr<HeldLogFile>* file,
                                    std::string* error) {
    std::unique_ptr<HeldLogFile> f(new HeldLogFile);
    f->path_ = utf8Path;
    struct stat st {};
    if (::stat(utf8Path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
        f->fifo_ = true;
        *file = std::move(f);
        return Open::Opened;
    }
    // Non-blocking, so a name that turned into a FIFO cannot hold the
    // window up; and not O_TRUNC: the file is emptied only once the lock
    // is ours.
    const int fd = ::open(utf8Path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return openFailed(errno, error);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) return Open::InUse;
        return openFailed(err, error);
    }
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        return openFailed(EISDIR, error);
    }
    if (S_ISREG(st.st_mode) && st.st_size > 0 && ::ftruncate(fd, 0) != 0) {
        const int err = errno;
        ::close(fd);
        return openFailed(err, error);
    }
    f->lock_ = fd;
    *file = std::move(f);
    return Open::Opened;
}

HeldLogFile::~HeldLogFile() {
    if (fifoFd_ >= 0) ::close(fifoFd_);
    if (lock_ >= 0) ::close(static_cast<int>(lock_));  // closing releases the lock
}

bool HeldLogFile::append(const std::string& text, const std::atomic<bool>& abandon, std::string* error) {
    if (!fifo_) {
        const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
        if (fd < 0) return failWith(errno, error);
        struct stat st {};
        const off_t before = ::fstat(fd, &st) == 0 ? st.st_size : -1;
        std::size_t done = 0;
        int err = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                err = n < 0 ? errno : ENOSPC;
                break;
            }
        }
        // A line the disk took only part of is cut back: no torn line.
        if (err != 0 && done > 0 && before >= 0 && S_ISREG(st.st_mode)) (void)::ftruncate(fd, before);
        ::close(fd);
        return err == 0 || failWith(err, error);
    }
    if (fifoFd_ < 0) {
        fifoFd_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fifoFd_ < 0) {
            const int err = errno;
            if (error) *error = err == ENXIO ? std::string("no program reads it") : std::strerror(err);
            return false;
        }
    }
    // Lines are shorter than PIPE_BUF, so each goes in whole or not at all;
    // a longer one is finished unless abandoned.
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fifoFd_, text.data() + done, text.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        const int err = n < 0 ? errno : EIO;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            // The reader does not take bytes: wait, but never past a stop.
            if (abandon) {
                if (error) *error = "abandoned";
                return false;
            }
            pollfd p{fifoFd_, POLLOUT, 0};
            (void)::poll(&p, 1, kWaitSliceMs);
            continue;
        }
        // The reader went away (SIGPIPE is ignored, so this is EPIPE): the
        // next append waits for another one.
        ::close(fifoFd_);
        fifoFd_ = -1;
        return failWith(err, error);
    }
    return true;
}

}  // namespace kelvanto
