#include "meter/output_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvanto::cli {
namespace {

// Waits until fd takes bytes, or the writer is abandoned.
bool waitWritable(int fd, const std::atomic<bool>& abandon) {
    while (!abandon) {
        pollfd p{fd, POLLOUT, 0};
        const int n = ::poll(&p, 1, 100);
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return true;  // let write() say what is wrong
    }
    return false;
}

// Writes all of text to fd. A regular file that took only part of it (a
// full disk) is cut back to where the line began; a pipe takes lines up to
// PIPE_BUF whole, and longer ones are finished unless abandoned.
bool writeWhole(int fd, bool regular, const std::string& text, const std::atomic<bool>& abandon,
                std::string* error) {
    off_t before = 0;
    if (regular) {
        before = ::lseek(fd, 0, SEEK_END);
        if (before < 0) {
            *error = std::strerror(errno);
            return false;
        }
    }
    std::size_t done = 0;
    while (done < text.size()) {
        if (!regular && !waitWritable(fd, abandon)) {
            *error = "abandoned";
            return false;
        }
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        const int err = n < 0 ? errno : ENOSPC;
        if (regular && done > 0 && ::ftruncate(fd, before) == 0) done = 0;
        *error = std::strerror(err);
        return false;
    }
    return true;
}

class FdSink : public LineSink {
public:
    FdSink(int fd, bool regular, bool owned) : fd_(fd), regular_(regular), owned_(owned) {}
    ~FdSink() override {
        if (owned_ && fd_ >= 0) ::close(fd_);  // closing releases the lock
    }
    bool write(const std::string& text, const std::atomic<bool>& abandon, std::string* error) override {
        return writeWhole(fd_, regular_, text, abandon, error);
    }

private:
    int fd_;
    bool regular_;
    bool owned_;
};

// A FIFO opened without waiting for its reader: until one comes, every
// write fails with a reason and is tried again by the writer thread.
class FifoSink : public LineSink {
public:
    explicit FifoSink(std::string path) : path_(std::move(path)) {}
    ~FifoSink() override {
        if (fd_ >= 0) ::close(fd_);
    }
    bool write(const std::string& text, const std::atomic<bool>& abandon, std::string* error) override {
        if (fd_ < 0) {
            fd_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd_ < 0) {
                *error = errno == ENXIO ? std::string("no program reads it") : std::strerror(errno);
                return false;
            }
        }
        if (writeWhole(fd_, false, text, abandon, error)) return true;
        // The reader went away: the next write waits for another one.
        if (!abandon) {
            ::close(fd_);
            fd_ = -1;
        }
        return false;
    }

private:
    std::string path_;
    int fd_ = -1;
};

}  // namespace

OutputOpen openOutputFile(const std::string& path, ExistingFile existing, std::unique_ptr<LineSink>* sink,
                          std::string* error) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
        *sink = std::make_unique<FifoSink>(path);
        return OutputOpen::Opened;
    }
    // Not O_TRUNC: the file is emptied only once its lock is ours.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (existing == ExistingFile::Append ? O_APPEND : 0),
                          0666);
    if (fd < 0) {
        *error = std::strerror(errno);
        return OutputOpen::Failed;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) return OutputOpen::InUse;
        *error = std::strerror(err);
        return OutputOpen::Failed;
    }
    if (::fstat(fd, &st) != 0) {
        *error = std::strerror(errno);
        ::close(fd);
        return OutputOpen::Failed;
    }
    const bool regular = S_ISREG(st.st_mode);
    if (regular && st.st_size > 0) {
        if (existing == ExistingFile::Refuse) {
            ::close(fd);
            return OutputOpen::NotEmpty;
        }
        if (existing == ExistingFile::Overwrite && ::ftruncate(fd, 0) != 0) {
            *error = std::strerror(errno);
            ::close(fd);
            return OutputOpen::Failed;
        }
    }
    *sink = std::make_unique<FdSink>(fd, regular, true);
    return OutputOpen::Opened;
}

std::unique_ptr<LineSink> standardOutputSink() {
    struct stat st {};
    const bool regular = ::fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode);
    return std::make_unique<FdSink>(STDOUT_FILENO, regular, false);
}

void openStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

}  // namespace kelvanto::cli
