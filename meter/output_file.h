#pragma once
// The files and streams kelvanto-cli writes its lines to, one file per
// platform (output_file_posix.cpp, output_file_win32.cpp): a log file held
// open and locked against other writers for the whole run, standard output,
// and a FIFO that may have no reader yet. Every write is a whole line or
// nothing, so a reader never sees a torn line.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "record/output_queue.h"

namespace kelvanto::cli {

// What to do with a file that is already there and not empty.
enum class ExistingFile { Refuse, Overwrite, Append };

enum class OutputOpen {
    Opened,
    InUse,     // another program writes it (its lock is taken)
    OpenElsewhere,  // another program holds it open and keeps writers out (Windows)
    NotEmpty,  // ExistingFile::Refuse and the file has content
    Failed,    // the system's reason in *error
};

// What follows the file's name when OutputOpen::OpenElsewhere: a
// spreadsheet with the file open, the common case, not a second writer.
constexpr const char kOpenElsewhere[] = " is open in another program (close it there, or choose another name)";

// Opens (or creates) path, a UTF-8 name, for writing, taking the lock
// before anything is emptied. A FIFO is neither locked nor emptied; with no
// reader yet, it is opened by the first write that finds one. On success
// *sink writes whole lines to it.
OutputOpen openOutputFile(const std::string& path, ExistingFile existing, std::unique_ptr<LineSink>* sink,
                          std::string* error);

// Standard output as a sink: a pipe whose reader pauses makes the write
// wait (giving up when abandoned), never the caller.
std::unique_ptr<LineSink> standardOutputSink();

// Any of descriptors 0-2 that is closed is opened on the null device, so no
// port or file opened later can take its number.
void openStandardDescriptors();

}  // namespace kelvanto::cli
