#pragma once
// kelvanto-cli serve as a child process: started on any free loopback port,
// its URL read from the line it prints on stderr.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace kelvanto::servertest {

class ServeProcess {
public:
    explicit ServeProcess(const std::vector<std::string>& args) {
        int err[2];
        if (::pipe2(err, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(err[1], 2);
            const int devNull = ::open("/dev/null", O_RDWR);
            ::dup2(devNull, 0);
            ::dup2(devNull, 1);
            std::vector<std::string> copy = args;
            std::string path = KELVANTO_CLI_PATH;
            std::vector<char*> argv{path.data()};
            for (std::string& a : copy) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(path.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(err[1]);
        errFd_ = err[0];
        // "Serving PORT at http://127.0.0.1:N/"
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < end) {
            readErr(100);
            const std::size_t at = err_.find(" at http://");
            if (at != std::string::npos && err_.find('\n', at) != std::string::npos) {
                url_ = err_.substr(at + 4, err_.find('\n', at) - at - 4);
                port_ = std::atoi(url_.c_str() + url_.rfind(':') + 1);
                break;
            }
            int ws = 0;
            if (::waitpid(pid_, &ws, WNOHANG) == pid_) {
                reaped_ = true;
                status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
                readErr(0);
                break;
            }
        }
    }
    ~ServeProcess() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (errFd_ >= 0) ::close(errFd_);
    }
    int port() const { return port_; }
    const std::string& url() const { return url_; }
    // Stops it with SIGTERM; its exit status, stderr in err().
    int stop(int timeoutMs = 20000) {
        if (reaped_) return status_;
        ::kill(pid_, SIGTERM);
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            readErr(50);
            int ws = 0;
            if (::waitpid(pid_, &ws, WNOHANG) == pid_) {
                reaped_ = true;
                readErr(0);
                status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : WIFSIGNALED(ws) ? 128 + WTERMSIG(ws) : -1;
                return status_;
            }
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        reaped_ = true;
        return -1;
    }
    const std::string& err() {
        readErr(0);
        return err_;
    }

private:
    void readErr(int timeoutMs) {
        pollfd p{errFd_, POLLIN, 0};
        while (::poll(&p, 1, timeoutMs) > 0) {
            char buf[4096];
            const ssize_t n = ::read(errFd_, buf, sizeof buf);
            if (n <= 0) return;
            err_.append(buf, static_cast<std::size_t>(n));
            timeoutMs = 0;
        }
    }
    pid_t pid_ = -1;
    int errFd_ = -1;
    bool reaped_ = false;
    int status_ = -1;
    int port_ = 0;
    std::string url_, err_;
};

}  // namespace kelvanto::servertest
