#pragma once
// The command-line tool's real-time log. The format is the window's own
// (record/realtime_log.h): the header and every reading line come from the
// same functions, so the two files cannot differ. What is added here is only
// what the tool needs on top: the header's time from the C library, and the
// comment lines that mark a gap while an unplugged port was away or the
// meter did not answer. The lines reach the file through an OutputQueue
// (record/output_queue.h), whose sinks write each line whole or not at all.
#include <cstdint>
#include <ctime>
#include <string>

#include "record/output_queue.h"
#include "record/realtime_log.h"

namespace kelvanto::cli {

// A local time from the local clock as the log header takes it.
LogDate logDate(const std::tm& local);

// The five header lines for a start at local time `start`.
std::string logHeader(const std::string& detectorName, const std::string& serialNumber, const std::tm& start);

// How long the lines still queued at the end of a run may take to be
// written: the run ends within a second of a stop signal, however blocked
// its output.
constexpr int kDrainAtEndMs = 500;

// What an output queue of log lines tells on stderr, naming its output
// shownPath: a failure, once (but not a reader of standard output that went
// away, with quietWhenReaderGone), its recovery, an overflow; and, with
// marksGaps, the window-format line that marks the lines it dropped.
OutputEvents logOutputEvents(const std::string& shownPath, bool marksGaps, bool quietWhenReaderGone);

// Tells the lines the output could not take by the end of the run. A run
// that had succeeded, and was not stopped, then fails. The run's status.
int tellUnwritten(uint64_t unwritten, const std::string& shownPath, int result);

// The comment line that marks readings missing while the port was away.
std::string logGapLine(uint64_t lostMs, uint64_t backMs, const std::string& portName);

// The same kind of line for readings missing while the meter, still
// plugged in, did not answer.
std::string logStallLine(uint64_t fromMs, uint64_t toMs, const std::string& portName);

}  // namespace kelvanto::cli
