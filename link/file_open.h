#pragma once
// Files named by the user, opened the same way on every platform. Names are
// UTF-8 (what a POSIX shell passes, and what kelvanto-cli makes of the wide
// command line on Windows); on Windows they go through the wide API, so a
// name outside the ANSI code page works, and the file is opened with a share
// mode that lets other programs read (and a spreadsheet open) it meanwhile.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace kelvanto {

// As std::fopen(utf8Path, mode): nullptr with errno set on failure.
std::FILE* openFile(const std::string& utf8Path, const char* mode);

// The window's real-time log file, held for the whole log. Every writer of
// a log, the window and kelvanto-cli alike, takes the same lock on the file
// (flock, or on Windows a share mode that keeps a second writer out) on a
// descriptor kept for it, so two programs never write into one file. The
// lines themselves are appended with the file opened and closed around
// each, so other programs may read the file meanwhile. A FIFO is neither
// locked nor emptied; it is opened without waiting for a reader and kept
// open while its reader stays, so the reader does not meet an end of file
// after every line.
class HeldLogFile {
public:
    enum class Open {
        Opened,
        InUse,   // another writer holds the lock
        Failed,  // the system's reason in *error
    };
    // Creates utf8Path if need be, takes its lock, and only then empties it.
    static Open open(const std::string& utf8Path, std::unique_ptr<HeldLogFile>* file, std::string* error);
    ~HeldLogFile();
    HeldLogFile(const HeldLogFile&) = delete;
    HeldLogFile& operator=(const HeldLogFile&) = delete;

    // Appends text whole or leaves no trace of it: a line the disk took only
    // part of is cut back. A FIFO without a reader fails at once; a full one
    // is waited for, until abandon is set. A reader that left is a failure
    // (a broken pipe), and the next append waits for a new reader.
    bool append(const std::string& text, const std::atomic<bool>& abandon, std::string* error);
    // A FIFO, whose reader may come later, or stop reading.
    bool fifo() const { return fifo_; }

private:
    HeldLogFile() = default;
    std::string path_;
    bool fifo_ = false;
    std::intptr_t lock_ = -1;  // the descriptor or handle that holds the lock
    int fifoFd_ = -1;          // the FIFO while its reader stays
};

}  // namespace kelvanto
