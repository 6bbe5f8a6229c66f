#pragma once
// The meter's serial port on POSIX termios: raw bytes in and out, nothing
// about messages. One instance per process; the user-interface thread opens,
// purges, writes and closes it while the reader thread reads it.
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

    SerialPort() = default;
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // A port name without '/' becomes "/dev/NAME"; a path is used as given.
    static std::string devicePath(const std::string& portName);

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

    bool isOpen() const;
    // The port name while open, "No Comm" while closed.
    std::string portNameText() const;
    std::string errorText() const;
    // The system error code of the last failure (0 before any).
    int errorCode() const;

    // True when the device has gone away (an unplugged adapter, a closed
    // pseudo-terminal); the errno that told it is stored in *err.
    bool deviceLost(int* err = nullptr);

private:
    int waitingBytes(int fd) const;
    void setError(const char* message, int err);

    mutable std::shared_mutex portLock_;  // shared for I/O, exclusive for open/close/purge
    int fd_ = -1;                         // written only under the exclusive lock
    std::string portName_;
    mutable std::mutex errorMutex_;
    std::string errorText_;
    int errorCode_ = 0;
};

}  // namespace kelvanto
