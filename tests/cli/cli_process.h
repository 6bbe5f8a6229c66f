#pragma once
// Runs kelvanto-cli as a child process and collects what it says.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "sim/meter_model.h"

namespace kelvanto::clitest {

struct Finished {
    int status = -1;  // exit status, or -1 when it did not exit normally
    int signal = 0;   // the signal that ended it, 0 when it exited
    std::string out;
    std::string err;
};

class CliProcess {
public:
    // asUser: when running as root, drop to this uid/gid before exec (-1: no).
    // program: the tool to run (a copy elsewhere, or another of the
    // project's programs; default the built kelvanto-cli).
    explicit CliProcess(const std::vector<std::string>& args, int asUser = -1,
                        const std::string& program = KELVANTO_CLI_PATH) {
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            // Never a terminal: nothing may wait for someone to press Enter.
            const int devNull = ::open("/dev/null", O_RDONLY);
            if (devNull >= 0) ::dup2(devNull, 0);
            if (asUser >= 0 && ::getuid() == 0) {
                if (::setgroups(0, nullptr) != 0 || ::setgid(asUser) != 0 || ::setuid(asUser) != 0) ::_exit(126);
            }
            std::vector<char*> argv;
            std::string path = program;
            argv.push_back(path.data());
            std::vector<std::string> copy = args;
            for (std::string& a : copy) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(path.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        outFd_ = out[0];
        errFd_ = err[0];
    }
    ~CliProcess() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            finish(5000);
        }
        if (outFd_ >= 0) ::close(outFd_);
        if (errFd_ >= 0) ::close(errFd_);
    }
    pid_t pid() const { return pid_; }
    void signal(int sig) { ::kill(pid_, sig); }

    // Collects output until the process ends (killed after timeoutMs).
    Finished finish(int timeoutMs = 20000) {
        Finished f;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        bool outOpen = true, errOpen = true;
        while (outOpen || errOpen) {
            if (std::chrono::steady_clock::now() > end) {
                ::kill(pid_, SIGKILL);
                break;
            }
            pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
            if (::poll(fds, 2, 50) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
                char buf[4096];
                const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                if (n > 0)
                    (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
                else
                    (i == 0 ? outOpen : errOpen) = false;
            }
        }
        int ws = 0;
        if (!reaped_ && ::waitpid(pid_, &ws, 0) == pid_) {
            reaped_ = true;
            f.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
            f.signal = WIFSIGNALED(ws) ? WTERMSIG(ws) : 0;
        }
        f.out = out_;
        f.err = err_;
        return f;
    }

private:
    pid_t pid_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    bool reaped_ = false;
    std::string out_, err_;
};

inline Finished runCli(const std::vector<std::string>& args, int asUser = -1,
                       const std::string& program = KELVANTO_CLI_PATH) {
    CliProcess p(args, asUser, program);
    return p.finish();
}

// kelvanto-sim as a child process, so that a test can freeze the meter
// (SIGSTOP) and let it go on (SIGCONT) as a hung adapter or a busy meter would.
class SimProcess {
public:
    explicit SimProcess(const std::vector<std::string>& args = {}) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            std::vector<std::string> copy = args;
            std::string path = KELVANTO_SIM_PATH;
            std::vector<char*> argv{path.data()};
            for (std::string& a : copy) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(path.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        // Its first line is the port's path.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (portPath_.empty() || portPath_.back() != '\n') {
            if (std::chrono::steady_clock::now() > end) break;
            pollfd pfd{out[0], POLLIN, 0};
            if (::poll(&pfd, 1, 50) <= 0) continue;
            char c;
            if (::read(out[0], &c, 1) != 1) break;
            portPath_ += c;
        }
        if (!portPath_.empty() && portPath_.back() == '\n') portPath_.pop_back();
        ::close(out[0]);
    }
    ~SimProcess() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGCONT);
        ::kill(pid_, SIGTERM);
        int ws = 0;
        ::waitpid(pid_, &ws, 0);
    }
    const std::string& portPath() const { return portPath_; }
    void freeze() { ::kill(pid_, SIGSTOP); }
    void thaw() { ::kill(pid_, SIGCONT); }

private:
    pid_t pid_ = -1;
    std::string portPath_;
};

// A folder of its own under /tmp, removed with everything in it.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/kelvanto-cli-XXXXXX";
        path_ = ::mkdtemp(tmpl);
    }
    ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The whole file, byte for byte.
inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A meter whose every reading is its signal: rows can be compared.
inline sim::SimOptions quietMeter() {
    sim::SimOptions o;
    o.noise = 0.0;
    return o;
}

// The lines of a text whose lines end in CR LF, without their ends.
inline std::vector<std::string> crlfLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    for (std::size_t end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2)
        lines.push_back(text.substr(at, end - at));
    return lines;
}

// How many reading lines (they start with a digit) a log in the window's
// format holds.
inline int readingLines(const std::string& text) {
    int n = 0;
    for (const std::string& l : crlfLines(text))
        if (!l.empty() && l[0] >= '0' && l[0] <= '9') ++n;
    return n;
}

// Points `link` at `target` in one step, as udev does for a re-plugged adapter.
inline void pointLink(const std::string& link, const std::string& target) {
    const std::string tmp = link + ".new";
    ::unlink(tmp.c_str());
    ASSERT_EQ(::symlink(target.c_str(), tmp.c_str()), 0);
    ASSERT_EQ(::rename(tmp.c_str(), link.c_str()), 0);
}

}  // namespace kelvanto::clitest
