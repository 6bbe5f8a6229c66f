#include "cli/commands.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "meter/output_file.h"
#include "meter/platform.h"
#include "meter/queued_transfer_output.h"
#include "cli/terminal_text.h"
#include "link/file_open.h"
#include "link/messages.h"
#include "session/reply_handlers.h"
#include "link/tick.h"
#include "format/c_locale_text.h"

namespace kelvanto::cli {

namespace {

// After an interrupted transfer the meter goes on sending its memory. Those
// bytes are read and dropped here, so that the next command finds the line
// quiet instead of taking them for replies. `left` is what the stream still
// owes when known (0: unknown, read until the line falls quiet). A second
// stop request leaves at once.
void drainTransfer(Session& session, uint64_t left) {
    constexpr int kQuietMs = 300;
    constexpr uint32_t kTellAfterMs = 500;
    g_stop = false;  // the first request was taken; a second one ends the wait
    uint8_t area[SerialPort::kReadAreaSize];
    const uint32_t started = tickMs();
    uint32_t lastByte = started;
    bool told = false;
    uint64_t read = 0;
    while (!g_stop && (left == 0 || read < left)) {
        const int n = session.port().ReadData(area, sizeof area, 50);
        if (n < 0) return;
        const uint32_t now = tickMs();
        if (n > 0) {
            read += static_cast<uint64_t>(n);
            lastByte = now;
        } else if (now - lastByte >= static_cast<uint32_t>(kQuietMs)) {
            return;
        }
        if (!told && now - started >= kTellAfterMs) {
            told = true;
            const std::string rest =
                left > read ? formatCLocale(" (%llu bytes)", static_cast<unsigned long long>(left - read)) : "";
            std::fprintf(stderr,
                         "kelvanto-cli: reading the rest of the meter's memory%s, so that the meter is in step for "
                         "the next command; stop again to leave now\n",
                         rest.c_str());
            std::fflush(stderr);
        }
    }
}

// How long the text still waiting at a stop signal may take to be
// written: the run ends within about a second of the signal.
constexpr int kOutputAtStopMs = 500;
// The most text that may wait for a slow output: about an hour of the
// meter's stream. A transfer to a file that keeps up never comes near it.
constexpr uint64_t kWaitingTextBytes = 64ull << 20;

// What the file held before this transfer: -1 when it did not exist.
int64_t g_sizeBefore = -1;
// The file, opened before the port, until the transfer takes it.
std::unique_ptr<LineSink> g_file;

OutputEvents outputEvents(const std::string& path) {
    OutputEvents events;
    events.failed = [path](const std::string& reason) {
        std::fprintf(stderr, "kelvanto-cli: cannot append to %s: %s; the transfer's text waits until it works again\n",
                     path.c_str(), reason.c_str());
    };
    events.recovered = [path](int64_t, uint64_t) {
        std::fprintf(stderr, "kelvanto-cli: appending to %s works again\n", path.c_str());
    };
    return events;
}

// Once the stream is over, the text still waiting goes to the file however
// long it takes (a FIFO's reader may come late); a stop signal leaves at once.
void waitForOutput(const QueuedTransferOutput& output, const std::string& path) {
    constexpr uint32_t kTellAfterMs = 500;
    const uint32_t started = tickMs();
    bool told = false;
    while (!g_stop && output.waiting() > 0) {
        if (!told && tickMs() - started >= kTellAfterMs) {
            told = true;
            std::fprintf(stderr, "kelvanto-cli: waiting for %s to take the rest of the transfer (%s bytes); stop to "
                                 "leave now\n",
                         path.c_str(), std::to_string(output.waiting()).c_str());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

int prepareTransfer(const Options& o) {
    const std::string& path = o.words[2];
    g_sizeBefore = platform::fileSize(path);
    // Appending to it must work before the meter is asked for anything:
    // a download that cannot be saved is refused now, not minutes later.
    // The file stays open (and locked against a second writer) until the
    // transfer is over.
    std::string error;
    switch (openOutputFile(path, ExistingFile::Append, &g_file, &error)) {
        case OutputOpen::Opened:
            return -1;
        case OutputOpen::InUse:
            return fail(path + " is being written by another program");
        case OutputOpen::OpenElsewhere:
            return fail(path + kOpenElsewhere);
        case OutputOpen::NotEmpty:
        case OutputOpen::Failed:
            break;
    }
    // The reason in the C library's words, the same on every platform (the
    // open above failed, so this is no FIFO and does not wait).
    if (std::FILE* f = openFile(path, "ab"))
        std::fclose(f);
    else
        error = std::strerror(errno);
    return fail("cannot write " + path + ": " + error);
}

namespace {

// The meter's memory into a file, decoded by the link's transfer handler on
// the reader thread exactly as the window's transfer decodes it, and
// written by the output's own writer thread.
int transferInto(Session& session, const Options& o, CliEffects& effects) {
    const std::string path = o.words[2];
    constexpr uint32_t kTransferSilenceMs = 5000;
    const auto output = std::make_shared<QueuedTransferOutput>(std::move(g_file), outputEvents(path),
                                                               kWaitingTextBytes, [path]() {
        std::fprintf(stderr, "kelvanto-cli: %s cannot keep up; the rest of the transfer is read but not saved\n",
                     path.c_str());
    });
    {
        setTransferOutput(output);
    }
    session.state().modify([&path](MeterState& s) { s.transferFileName = path; });
    {
        std::lock_guard<std::mutex> lock(g_observer.mutex);
        g_observer.answers.clear();
        g_observer.recordAnswers = true;
        g_observer.messages.clear();
        g_observer.recordMessages = true;
        g_observer.lastProgressTick = tickMs();
        g_observer.transferEnded = false;
    }
    session.queue().enqueue(MSG_FILE_TRANSFER, 0, 6);
    int32_t status = kReplyStatusWaiting;
    bool endedByStop = false;
    std::string lost;
    {
        std::unique_lock<std::mutex> lock(g_observer.mutex);
        for (;;) {
            for (const Answer& a : g_observer.answers)
                if (a.id == MSG_FILE_TRANSFER) {
                    status = a.status;
                    endedByStop = a.afterStop;
                }
            if (status != kReplyStatusWaiting || g_stop) break;
            if (g_observer.lost) {
                lost = g_observer.lostMessage;
                break;
            }
            // The transfer runs as long as bytes keep coming; silence ends it.
            if (static_cast<uint32_t>(tickMs() - g_observer.lastProgressTick) > kTransferSilenceMs) break;
            g_observer.changed.wait_for(lock, std::chrono::milliseconds(50));
        }
    }
    // The signal may reach the reader thread's handler before this thread
    // sees it: a transfer that returned after the signal was cut short too.
    const bool interrupted = g_stop && (status == kReplyStatusWaiting || endedByStop);
    if (interrupted) {
        // closing() now answers true, so a running transfer handler returns
        // at its next read, closing the file with every line it decoded.
        // Joining the reader waits for exactly that.
        session.stopPolling();
        session.stopReader();
    }
    std::vector<std::string> messages;
    bool ended = false, early = false;
    uint64_t received = 0, announced = 0;
    {
        std::unique_lock<std::mutex> lock(g_observer.mutex);
        // A lost port ends the handler's stream too: let it say how far the
        // stream got before judging.
        if (!lost.empty() && !interrupted && status == kReplyStatusWaiting) {
            lock.unlock();
            session.stopPolling();
            session.stopReader();
            lock.lock();
        }
        g_observer.recordAnswers = false;
        g_observer.recordMessages = false;
        messages.swap(g_observer.messages);
        ended = g_observer.transferEnded;
        early = g_observer.transferEarly;
        received = g_observer.transferReceived;
        announced = g_observer.transferAnnounced;
        if (lost.empty() && g_observer.lost) lost = g_observer.lostMessage;
        if (!effects.shownProgress.empty()) std::fputc('\n', stderr);
    }
    const std::string counts = formatCLocale("%llu of %llu bytes", static_cast<unsigned long long>(received),
                                             static_cast<unsigned long long>(announced));
    if (!interrupted) waitForOutput(*output, path);
    {
        setTransferOutput(nullptr);
    }
    // Closes the file; a handler still reading hands nothing more to it.
    const uint64_t unwritten = output->finish(kOutputAtStopMs);
    const bool written = output->written() > 0;
    // What never reached the file is counted in one line, after the outcome.
    const auto counted = [&](int status) {
        if (unwritten == 0) return status;
        fail(std::to_string(unwritten) + " bytes were not written to " + path);
        return kExitFailure;
    };
    if (interrupted) {
        std::string line;
        if (!ended)
            line = "the transfer was interrupted before it began; nothing was written to " + path;
        else if (!written)
            line = "the transfer was interrupted after " + counts + "; nothing was written to " + path;
        else
            line = "the transfer was interrupted after " + counts + "; " + path + " keeps what arrived before";
        fail(line);
        counted(kExitFailure);
        drainTransfer(session, ended && announced > received ? announced - received : 0);
        return kExitFailure;
    }
    // Every early end is a failure, however the stream stopped: say how far
    // it got, and why when the handler had more to say (a file problem).
    if (ended && early) {
        std::string text;
        for (const std::string& m : messages) text += (text.empty() ? "" : "\r\n") + m;
        if (!text.empty()) return counted(fail(cli::messageLine(text)));
        std::string why = lost.empty() ? std::string() : " (" + cli::messageLine(lost) + ")";
        return counted(
            fail("The transfer ended early: " + counts + " arrived" + why + ". The file keeps what was received."));
    }
    if (!lost.empty()) return counted(fail(lost));
    if (status == kReplyStatusRejected) return counted(fail("the meter refused the transfer"));
    if (status != kReplyStatusDone) return counted(fail("the meter did not answer the transfer request"));
    // A stream the meter's data made faulty is a failure, though it was
    // whole: say what the window would have shown.
    if (!messages.empty()) {
        std::string text;
        for (const std::string& m : messages) text += (text.empty() ? "" : "\r\n") + m;
        return counted(fail(cli::messageLine(text)));
    }
    if (unwritten > 0) return counted(kExitFailure);
    if (!written) return fail("nothing was written to " + path);
    return 0;
}

}  // namespace

int runTransfer(Session& session, const Options& o, CliEffects& effects) {
    const int result = transferInto(session, o, effects);
    // A file this command created and left empty is no result to keep.
    if (result != 0 && g_sizeBefore < 0 && platform::fileSize(o.words[2]) == 0) platform::removeFile(o.words[2]);
    return result;
}

}  // namespace kelvanto::cli
