#include "meter/platform.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <pthread.h>
#include <unistd.h>

#include <system_error>
#include <thread>

namespace kelvanto::cli::platform {
namespace {

std::atomic<bool>* g_stopFlag = nullptr;
std::atomic<int>* g_stopWhich = nullptr;
// The handler's byte for the relay thread: write() is all a handler may do
// to wake a thread that sleeps on a condition variable.
int g_stopPipe[2] = {-1, -1};

extern "C" void onStopSignal(int sig) {
    int none = 0;
    if (g_stopWhich) g_stopWhich->compare_exchange_strong(none, sig);
    if (g_stopFlag) *g_stopFlag = true;
    if (g_stopPipe[1] >= 0) {
        const int saved = errno;
        const char byte = 1;
        // A full pipe already holds a wake-up: nothing is lost.
        [[maybe_unused]] const ssize_t n = ::write(g_stopPipe[1], &byte, 1);
        errno = saved;
    }
}

// Sleeps in read() until a handler writes, then wakes the waits. It blocks
// the stop signals itself, so they interrupt the threads that wait on them
// (a read of standard input) rather than this one.
void relayStops(void (*woken)()) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    char bytes[16];
    for (;;) {
        const ssize_t n = ::read(g_stopPipe[0], bytes, sizeof bytes);
        if (n > 0) woken();
        else if (n == 0 || errno != EINTR) return;
    }
}

}  // namespace

const int kClosedPipe = SIGPIPE;

std::vector<std::string> arguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

// A terminal takes UTF-8 as it is, and nothing translates line ends.
void setUpOutput() {}
void finishOutput() {
    std::fflush(stdout);
    std::fflush(stderr);
}

bool closedPipe(int err) { return err == EPIPE; }
const bool kPortFolders = true;

void installStopHandlers(std::atomic<bool>* stop, std::atomic<int>* which, void (*woken)()) {
    g_stopFlag = stop;
    g_stopWhich = which;
    // Without the relay (no pipe or no thread), waits still see the flag at
    // their next look; only the prompt wake-up is lost.
    if (woken && g_stopPipe[0] < 0 && ::pipe2(g_stopPipe, O_CLOEXEC) == 0) {
        ::fcntl(g_stopPipe[1], F_SETFL, O_NONBLOCK);
        try {
            std::thread(relayStops, woken).detach();
        } catch (const std::system_error&) {
            ::close(g_stopPipe[0]);
            ::close(g_stopPipe[1]);
            g_stopPipe[0] = g_stopPipe[1] = -1;
        }
    }
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // A dropped ssh session: end as cleanly as on Ctrl+C.
    sigaction(SIGHUP, &sa, nullptr);
    // A closed pipe shows as EPIPE on the write, so output already taken
    // is flushed and the port closed before the process ends by SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
}

void endBy(int sig) {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
    std::_Exit(128 + sig);  // not reached: the default action of each ends the process
}

bool stdinIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

bool waitForEnter(const std::atomic<bool>& stop) {
    for (;;) {
        char c = 0;
        // A stop signal interrupts the read (the handlers are installed
        // without SA_RESTART).
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (stop) return false;
        if (n == 1 && c == '\n') return true;
        if (n == 0) return false;
        if (n < 0 && errno != EINTR) return false;
    }
}

const char* portHelp() { return "PORT is a name such as ttyUSB0 (looked up in /dev) or a device path.\n"; }

const char* examplePort() { return "ttyUSB0"; }

const char* stopHelp() {
    return "Signals: SIGINT (Ctrl+C), SIGTERM and SIGHUP end any command cleanly (every line\n"
           "on disk, the port closed), then the program ends by that same signal. A closed\n"
           "pipe on standard output ends read and log - quietly, by SIGPIPE (status 141 in\n"
           "a shell).\n";
}

bool stderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

bool fileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

bool removeFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

long long fileSize(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    return static_cast<long long>(st.st_size);
}

bool readableByOthers(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IROTH) != 0;
}

bool folderReadable(const std::string& path, std::string* why) {
    DIR* d = ::opendir(path.c_str());
    if (!d) {
        *why = std::strerror(errno);
        return false;
    }
    ::closedir(d);
    return true;
}

std::string notAFileReason(const std::string& path, const std::string& portName) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::string();  // a new file
    struct stat port {};
    const std::string portPath = portName.find('/') == std::string::npos ? "/dev/" + portName : portName;
    if (::stat(portPath.c_str(), &port) == 0 && port.st_dev == st.st_dev && port.st_ino == st.st_ino)
        return " is the meter's port, not a file";
    if (!S_ISCHR(st.st_mode)) return std::string();
    // What a user may mean to write to: the null device, the console and
    // terminals (pseudo-terminals, virtual consoles, /dev/tty). A serial
    // adapter or a disk is no place for lines.
    const unsigned maj = major(st.st_rdev), min = minor(st.st_rdev);
    const bool nullDevice = maj == 1 && min == 3;
    const bool terminal = maj == 5 || (maj >= 136 && maj <= 143) || (maj == 4 && min < 64);
    if (nullDevice || terminal) return std::string();
    return " is a device, not a file";
}

bool startedAlone() { return false; }

void waitForKey() {}

long processId() { return static_cast<long>(::getpid()); }

void localeNumberMarks(std::string* separator, std::string* decimal) {
    separator->clear();
    decimal->clear();
    // The user's LC_NUMERIC without making it the process's: every other
    // number the program writes stays in the C locale.
    const locale_t user = ::newlocale(LC_NUMERIC_MASK, "", static_cast<locale_t>(nullptr));
    if (user == static_cast<locale_t>(nullptr)) return;
    const char* radix = ::nl_langinfo_l(RADIXCHAR, user);
    if (radix) *decimal = radix;
    ::freelocale(user);
}

std::tm localTime(std::time_t t) {
    std::tm local{};
    localtime_r(&t, &local);
    return local;
}

std::tm utcTime(std::time_t t) {
    std::tm utc{};
    gmtime_r(&t, &utc);
    return utc;
}

}  // namespace kelvanto::cli::platform
