#pragma once
// The meter's serial port: raw bytes in and out, nothing about messages.
// One file per platform implements it (termios on POSIX, Win32 comm
// functions on Windows). One instance per process; the user-interface
// thread opens, purges, writes and closes it while the reader thread reads
// it.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace kelvanto {

class SerialPort {
public:
    static constexpr int kReadAreaSize = 4096;
    static constexpr std::size_t kErrorTextLimit = 256;  // including the terminator

    SerialPort();
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // POSIX: a port name without '/' becomes "/dev/NAME"; a path is used as
    // given. Windows: "COM5" and "com5" become "\\.\COM5" (the form that
    // also reaches COM10 and up); a name already so prefixed is kept.
    static std::string devicePath(const std::string& portName);
    // The one spelling messages and rows use for a port, whatever form was
    // typed. POSIX: the device path. Windows: "COM5" (upper case, without
    // "\\.\"); a name that is no COM port is kept as typed.
    static std::string shownName(const std::string& portName);

    // The system's own description of an error code from errorCode() or
    // deviceLost(), without a trailing line break.
    static std::string systemErrorText(int code);
    // True when an open failed because another program holds the port (its
    // lock on POSIX, the port opened without sharing on Windows).
    static bool inUseError(int code);
    // For an open failure: one sentence telling the user what to do about
    // it (no access to serial ports), or empty when there is nothing to add
    // to the system's reason.
    static std::string openFailureHint(int code, const std::string& devicePath);
#ifdef _WIN32
    // The named mutex every Kelvanto program holds while it has the port
    // open: Local\kelvanto-port-COM5 for COM5, com5 or \\.\COM5.
    static std::string ownerMutexName(const std::string& devicePath);
#endif

    // 1 when open, 0 when it failed (the port is left closed, errorText set).
    // parity: 0 none, 1 odd, 2 even; stopBits: 0 one, 2 two.
    int Open(const std::string& devicePath, int baud, int parity, int stopBits, int dataBits);
    void Close();
    // Count written, 0 when count < 1, -1 on failure.
    int WriteData(const void* bytes, int count);
    // Waits up to waitMs for a byte, then reads what is there up to count.
    int ReadData(void* buffer, int count, int waitMs);
    // Reads what is waiting (at most 4096 bytes): the count, or -1 when
    // nothing is waiting.
    int ReadAvailable(void* buffer);
    // Reads count bytes only when at least that many are waiting, else -1.
    int ReadIfAvailable(void* buffer, int count);
    // Discards both directions' pending bytes.
    void Purge();

    // The reader's wait: returns when the port has bytes waiting or reports
    // a hang-up, when wakeWaiter() was called (since the last wait), or when
    // timeoutMs ran out (negative: no limit). With watchPort false, or the
    // port closed, only a wake-up or the time ends it. True when the port
    // ended it. One thread waits at a time; holds no lock while waiting.
    bool waitForInput(int timeoutMs, bool watchPort = true);
    // Ends the current wait at once, or the next one if none is under way.
    // Any thread.
    void wakeWaiter();

    bool isOpen() const;
    // The port name while open, "No Comm" while closed.
    std::string portNameText() const;
    std::string errorText() const;
    // The system error code of the last failure (0 before any).
    int errorCode() const;

    // True when the device has gone away (an unplugged adapter, a closed
    // pseudo-terminal); the system error code that told it is stored in *err.
    bool deviceLost(int* err = nullptr);

private:
    void setError(const char* message, int err);

    mutable std::shared_mutex portLock_;  // shared for I/O, exclusive for open/close/purge
#ifdef _WIN32
    int waitingBytes() const;
    // HANDLEs, kept opaque so that no Windows header spreads from here.
    void* handle_ = nullptr;      // written only under the exclusive lock
    void* closeEvent_ = nullptr;  // set by Close() to wake a waiting read at once
    void* wakeEvent_ = nullptr;   // auto-reset: set by wakeWaiter()
    std::atomic<bool> commEventsWork_{true};  // false once the driver refused WaitCommEvent
    void* owner_ = nullptr;       // the port's named mutex while open; written under the exclusive lock
    std::atomic<int> lostError_{0};  // the error that told a read or write the device is gone
    std::mutex readMutex_;           // read timeouts belong to the handle: one read at a time
    unsigned long readWaitMs_ = 0;   // the read wait the handle is set to; guarded by readMutex_
#else
    int waitingBytes(int fd) const;
    int fd_ = -1;  // written only under the exclusive lock
    int wakePipe_[2] = {-1, -1};  // wakeWaiter() writes a byte the wait reads
#endif
    std::string portName_;
    mutable std::mutex errorMutex_;
    std::string errorText_;
    int errorCode_ = 0;
};

}  // namespace kelvanto
