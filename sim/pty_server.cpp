/*
 * Puts the meter model behind a pseudo-terminal and can disturb the traffic on request: lost,
 * doubled, late or split replies, stalls, cut transfers and an unplugged line. One thread, running
 * serve(), reads, answers and writes; the other methods leave it orders in atomics or in fields
 * guarded by mutex_. A request goes from pending_ to frames_, then through the model at once or
 * after a wait in backlog_, and its reply leaves directly or through scheduled_. File transfers
 * are streamed on the same thread, which handles nothing else meanwhile. stop() has to join that
 * thread before the descriptors are closed.
 */
#include "sim/pty_server.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "link/messages.h"
#include "link/tick.h"

namespace kelvanto::sim {

PtyServer::PtyServer(const SimOptions& options) : model_(options) {}

PtyServer::~PtyServer() { stop(); }

// On failure it returns false with the reason in error_. A descriptor already opened stays in
// master_, where stop() or the destructor closes it.
bool PtyServer::start() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
        error_ = std::string("cannot create a pseudo-terminal: ") + std::strerror(errno);
        return false;
    }
    char name[128];
    if (::ptsname_r(master_, name, sizeof name) != 0) {
        error_ = std::string("ptsname: ") + std::strerror(errno);
        return false;
    }
    path_ = name;
    // Holding the slave side open keeps the line and its settings alive between programs that open
    // and close it.
    slaveKeeper_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slaveKeeper_ >= 0) {
        termios tio{};
        // Raw mode is needed for binary frames: the default terminal settings would echo input and
        // translate or hold back some byte values.
        if (::tcgetattr(slaveKeeper_, &tio) == 0) {
            ::cfmakeraw(&tio);
            ::tcsetattr(slaveKeeper_, TCSANOW, &tio);
        }
    }
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    // Cleared before the thread starts, otherwise serve() could see an old true and end at once.
    stopping_ = false;
    thread_ = std::thread([this] { serve(); });
    return true;
}

// Flag, join, close, in that order, since the thread uses the descriptors until it ends. A second
// call does no harm: the thread is no longer joinable and the descriptors are -1.
void PtyServer::stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (master_ >= 0) ::close(master_);
    if (slaveKeeper_ >= 0) ::close(slaveKeeper_);
    master_ = slaveKeeper_ = -1;
}

// A piece size of 0 or less sends each reply in one go. The pause applies between pieces, not
// after the last.
void PtyServer::setSplit(int pieceBytes, int pauseMs) {
    pieceBytes_ = pieceBytes;
    pauseMs_ = pauseMs;
}

void PtyServer::loseReplies(int count) { loseCount_ = count; }

// A positive count delays that many replies to this ID and then removes itself; a negative count
// goes on until replaced. A delay of 0 or less, or a count of 0, cancels the entry.
void PtyServer::delayReplies(uint16_t id, int ms, int count) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ms <= 0 || count == 0)
        delays_.erase(id);
    else
        delays_[id] = Delay{ms, count};
}

// A negative number switches a fault off. stopAfter cuts the stream but keeps the line open;
// unplugAfter also hangs it up.
void PtyServer::setTransferFaults(int64_t stopAfter, int64_t unplugAfter) {
    transferStopAfter_ = stopAfter;
    transferUnplugAfter_ = unplugAfter;
}

void PtyServer::setTransferPaced(bool paced) { transferPaced_ = paced; }

void PtyServer::serveTransfer(const TransferPlan& plan) {
    // Streams the reply piece by piece, so a stream of tens of megabytes is
    // never held whole; the pty's own flow control paces us to the reader.
    const uint64_t total = plan.prefix.size() + plan.recordBytes;
    const int64_t stopAfter = transferStopAfter_.load();
    const int64_t unplugAfter = transferUnplugAfter_.load();
    // The smallest bound wins. With 1000 bytes in total, stopAfter 300 and unplugAfter 500, the
    // stream ends at 300 and the line is not unplugged, because 500 is never reached.
    uint64_t limit = total;
    if (stopAfter >= 0) limit = std::min<uint64_t>(limit, static_cast<uint64_t>(stopAfter));
    if (unplugAfter >= 0) limit = std::min<uint64_t>(limit, static_cast<uint64_t>(unplugAfter));
    const auto started = std::chrono::steady_clock::now();
    std::vector<uint8_t> out;
    uint64_t sent = 0;
    transferSent_ = 0;
    while (sent < limit && !stopping_) {
        // Split and pause may change while the stream runs.
        const int piece = pieceBytes_.load();
        const int pause = pauseMs_.load();
        // So may pacing: a test lets the rest of a paced stream go at once.
        const bool paced = transferPaced_.load();
        std::size_t chunk = piece > 0 ? static_cast<std::size_t>(piece) : 4096;
        if (paced) chunk = std::min<std::size_t>(chunk, 256);
        out.clear();
        const uint64_t want = std::min<uint64_t>(chunk, limit - sent);
        uint64_t at = sent;
        while (out.size() < want) {
            // at is a position in the whole stream: first the prefix, then the record block
            // repeated. A chunk may span the prefix and several repeats, so the loop copies one
            // contiguous part at a time.
            if (at < plan.prefix.size()) {
                const uint64_t n = std::min<uint64_t>(want - out.size(), plan.prefix.size() - at);
                out.insert(out.end(), plan.prefix.begin() + static_cast<std::ptrdiff_t>(at),
                           plan.prefix.begin() + static_cast<std::ptrdiff_t>(at + n));
                at += n;
            } else {
                // With a prefix of 100 and 48 bytes of records, position 160 is 60 bytes into the
                // records, so copying resumes at 12. If there are no record bytes, the stream ends
                // with the prefix and this division is not reached.
                const uint64_t inCycle = (at - plan.prefix.size()) % plan.records.size();
                const uint64_t n = std::min<uint64_t>(want - out.size(), plan.records.size() - inCycle);
                out.insert(out.end(), plan.records.begin() + static_cast<std::ptrdiff_t>(inCycle),
                           plan.records.begin() + static_cast<std::ptrdiff_t>(inCycle + n));
                at += n;
            }
        }
        writeAll(out.data(), out.size());
        sent += out.size();
        transferSent_ = sent;
        if (paced) {
            // The due time is counted from the start of the stream, not from the last chunk, so a
            // late wake-up is made good and does not slow the whole transfer.
            const auto due = started + std::chrono::microseconds(sent * 1000000 / kPacedBytesPerSecond);
            std::this_thread::sleep_until(due);
        } else if (piece > 0 && sent < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        }
    }
    if (unplugAfter >= 0 && sent >= static_cast<uint64_t>(unplugAfter)) {
        // Let the program read the bytes already written first: a hang-up
        // discards what the line still holds.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Only leaves the request; serve() closes the descriptors when this call has returned.
        std::lock_guard<std::mutex> lock(mutex_);
        unplugRequested_ = true;
    }
}

// The bytes wait in outbox_ for the serving thread, so they cannot land in the middle of a reply
// it is writing.
void PtyServer::sendRaw(const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    outbox_.insert(outbox_.end(), bytes.begin(), bytes.end());
}

void PtyServer::unplug() {
    std::lock_guard<std::mutex> lock(mutex_);
    unplugRequested_ = true;
}

std::vector<ReceivedFrame> PtyServer::frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
}

void PtyServer::clearFrames() {
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.clear();
}

// Swapping under one lock means a frame arriving at the same time is either taken now or kept for
// the next call. Calling frames() and then clearFrames() could lose one.
std::vector<ReceivedFrame> PtyServer::takeFrames() {
    std::vector<ReceivedFrame> taken;
    std::lock_guard<std::mutex> lock(mutex_);
    taken.swap(frames_);
    return taken;
}

// Counts the frames held now, including those that came before the call, so earlier ones should be
// cleared or taken first. Returns false when the time runs out.
bool PtyServer::waitForFrames(std::size_t count, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return framesChanged_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                   [&] { return frames_.size() >= count; });
}

std::size_t PtyServer::strayBytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stray_;
}

// Runs on the serving thread only. Any error but a full buffer or an interrupted call gives up the
// rest of the bytes.
void PtyServer::writeAll(const uint8_t* p, std::size_t n) {
    while (n > 0 && !stopping_) {
        const ssize_t w = ::write(master_, p, n);
        if (w > 0) {
            p += w;
            n -= static_cast<std::size_t>(w);
        } else if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
            // The reader is behind. The wait is limited to 10 ms so that stopping_ is noticed even
            // if nobody ever reads.
            pollfd pfd{master_, POLLOUT, 0};
            ::poll(&pfd, 1, 10);
        } else {
            return;
        }
    }
}

void PtyServer::handleInput() {
    uint8_t buf[4096];
    // Relies on the master being non-blocking: the loop ends when read() finds nothing more. On a
    // blocking descriptor it would hang here.
    for (;;) {
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard<std::mutex> lock(mutex_);
        pending_.insert(pending_.end(), buf, buf + n);
    }
    for (;;) {
        std::vector<uint8_t> frame;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Two bytes are needed for the ID and len bytes for the whole frame. An incomplete
            // frame stays in pending_ until a later read completes it, so requests may arrive in
            // pieces.
            if (pending_.size() < 2) return;
            const uint16_t id = static_cast<uint16_t>(pending_[0] | (pending_[1] << 8));
            const int len = MeterModel::frameLengthOf(id);
            if (len == 0) {
                // Not a request this meter knows: it cannot tell where the
                // frame ends, so it rejects and forgets what it has.
                stray_ += pending_.size();
                pending_.clear();
                outbox_.insert(outbox_.end(), {0x00, 0x0B, 0x00, 0x00});
                return;
            }
            if (pending_.size() < static_cast<std::size_t>(len)) return;
            frame.assign(pending_.begin(), pending_.begin() + len);
            pending_.erase(pending_.begin(), pending_.begin() + len);
            // Recorded on arrival, before any stall, loss or rejection, so the list shows what was
            // received and when, not what was answered.
            frames_.push_back({id, frame, tickMs()});
        }
        framesChanged_.notify_all();
        // By now the lock is released, which serveTransfer() needs. A rejected transfer request
        // takes the normal way below and gets the model's rejection.
        if (frame.size() >= 2 && (frame[0] | (frame[1] << 8)) == MSG_FILE_TRANSFER &&
            !model_.rejects(MSG_FILE_TRANSFER)) {
            serveTransfer(model_.transferPlan());
            continue;
        }
        {
            // A stalled meter keeps what it receives for later, and so does
            // one still working off what a stall left.
            std::lock_guard<std::mutex> lock(mutex_);
            // Testing the backlog as well as the stall keeps the order: a new request must not
            // overtake older ones still waiting.
            if (stallActive_ || !backlog_.empty()) {
                backlog_.push_back(std::move(frame));
                continue;
            }
        }
        answer(frame);
    }
}

void PtyServer::answer(const std::vector<uint8_t>& frame) {
    // The model handles the request before any fault applies, so a setting takes effect and a
    // reading is counted even if the reply is lost. A lost reply uses up neither a delay nor a
    // duplicate.
    std::vector<uint8_t> reply = model_.reply(frame.data(), static_cast<int>(frame.size()));
    if (loseCount_.load() > 0) {
        --loseCount_;
        return;
    }
    int delayMs = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto d = delays_.find(static_cast<uint16_t>(frame[0] | (frame[1] << 8)));
        if (d != delays_.end()) {
            delayMs = d->second.ms;
            if (d->second.count > 0 && --d->second.count == 0) delays_.erase(d);
        }
    }
    if (duplicateCount_.load() > 0) {
        --duplicateCount_;
        ++duplicatesSent_;
        const std::vector<uint8_t> once = reply;
        // Both copies travel as one block, so a delay applies to the pair and nothing can come
        // between them.
        reply.insert(reply.end(), once.begin(), once.end());
    }
    // scheduled_ is used by the serving thread alone, so it needs no lock.
    if (delayMs <= 0 && scheduled_.empty()) {
        sendReply(reply);
        return;
    }
    // In order: never before a reply that is still waiting its turn.
    uint32_t due = tickMs() + static_cast<uint32_t>(delayMs);
    // With a reply waiting for tick 1500, one due at 1200 is moved to 1500. The signed difference
    // keeps the comparison right when the tick counter wraps.
    if (!scheduled_.empty() && static_cast<int32_t>(scheduled_.back().due - due) > 0) due = scheduled_.back().due;
    scheduled_.push_back({due, std::move(reply)});
}

void PtyServer::stall(int ms, bool paced) { stall(ms, paced, kPacedReplyMs); }

// A new call during a stall replaces its end time and pacing. With ms at 0 or below the stall ends
// at the next pass of serveBacklog(), and a gap of 0 or less falls back to kPacedReplyMs.
void PtyServer::stall(int ms, bool paced, int gapMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    stallActive_ = true;
    stallPaced_ = paced;
    stallGapMs_ = gapMs > 0 ? gapMs : kPacedReplyMs;
    stallUntil_ = tickMs() + static_cast<uint32_t>(ms > 0 ? ms : 0);
}

// Takes effect at the next resume, so set it before the stall ends. A negative resetAfter means no
// reset.
void PtyServer::setBacklogFaults(bool loseLast, int resetAfter) {
    std::lock_guard<std::mutex> lock(mutex_);
    loseLastOfBacklog_ = loseLast;
    resetAfter_ = resetAfter;
}

void PtyServer::duplicateReplies(int count) { duplicateCount_ = count; }

bool PtyServer::stalling() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stallActive_ || !backlog_.empty();
}

// Returns while the stall lasts, then answers the held requests in order of arrival: all in one
// go, or, when paced, one at a time as each becomes due.
void PtyServer::serveBacklog() {
    for (;;) {
        std::vector<uint8_t> frame;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const uint32_t now = tickMs();
            if (stallActive_) {
                if (static_cast<int32_t>(now - stallUntil_) < 0) return;
                stallActive_ = false;
                nextBacklogDue_ = now;
                // The size is noted at the resume because requests arriving later join the same
                // queue; the "last" one to lose is the last of those held at this moment.
                backlogAtResume_ = backlog_.size();
                backlogAnswered_ = 0;
                backlogFaultsArmed_ = loseLastOfBacklog_ || resetAfter_ >= 0;
            }
            if (backlog_.empty()) return;
            // Paced replies keep to a fixed rhythm from the resume, so one
            // late reply does not push back all that follow.
            if (stallPaced_) {
                if (static_cast<int32_t>(now - nextBacklogDue_) < 0) return;
                // With a resume at tick 1000 and a gap of 50, replies are due at 1000, 1050 and
                // 1100. If the second goes out at 1070, the third is still due at 1100.
                nextBacklogDue_ += static_cast<uint32_t>(stallGapMs_);
            }
            frame = std::move(backlog_.front());
            backlog_.pop_front();
            ++backlogAnswered_;
            // With resetAfter 2 and five requests held, two are answered, and taking the third
            // triggers the reset. Requests three to five then change the model without a reply,
            // and both faults are switched off.
            if (backlogFaultsArmed_ && resetAfter_ >= 0 && backlogAnswered_ > static_cast<std::size_t>(resetAfter_)) {
                // A reset: the meter took what it received, but answers
                // none of it.
                std::vector<std::vector<uint8_t>> lost(backlog_.begin(), backlog_.end());
                backlog_.clear();
                resetAfter_ = -1;
                loseLastOfBacklog_ = false;
                backlogFaultsArmed_ = false;
                // The frame already taken goes back to the front, so the model sees the lost
                // requests in their original order.
                lost.insert(lost.begin(), std::move(frame));
                for (const auto& f : lost) model_.reply(f.data(), static_cast<int>(f.size()));
                return;
            }
            if (backlogFaultsArmed_ && loseLastOfBacklog_ && backlogAnswered_ == backlogAtResume_) {
                loseLastOfBacklog_ = false;
                backlogFaultsArmed_ = resetAfter_ >= 0;
                // The loss is left to answer(), which still runs the request through the model and
                // then drops the reply. The lock must be released before that call, as answer()
                // takes it again.
                ++loseCount_;
            }
        }
        answer(frame);
    }
}

void PtyServer::sendReply(const std::vector<uint8_t>& reply) {
    const int piece = pieceBytes_.load();
    const int pause = pauseMs_.load();
    if (piece <= 0) {
        writeAll(reply.data(), reply.size());
        return;
    }
    // A 10-byte reply with pieces of 4 goes out as 4, 4 and 2 bytes with two pauses. These pauses
    // hold up the serving thread.
    for (std::size_t at = 0; at < reply.size() && !stopping_; at += static_cast<std::size_t>(piece)) {
        writeAll(reply.data() + at, std::min<std::size_t>(piece, reply.size() - at));
        if (at + piece < reply.size()) std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    }
}

void PtyServer::sendDueReplies() {
    // Looking at the front is enough, because answer() never queues a reply with an earlier due
    // time than the one before it.
    while (!scheduled_.empty() && static_cast<int32_t>(tickMs() - scheduled_.front().due) >= 0) {
        const ScheduledReply next = std::move(scheduled_.front());
        scheduled_.pop_front();
        sendReply(next.bytes);
    }
}

// Each pass sends queued raw bytes, then works on the backlog, then on due replies, and last reads
// input. The 10 ms poll limits how long an idle line holds back work that falls due or is queued
// by another thread.
void PtyServer::serve() {
    while (!stopping_) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // The close happens on this thread so that no read or write is using the descriptors.
            // They are set to -1 so stop() does not close them again.
            if (unplugRequested_ && !unplugged_) {
                ::close(master_);
                if (slaveKeeper_ >= 0) ::close(slaveKeeper_);
                master_ = slaveKeeper_ = -1;
                unplugged_ = true;
            }
            if (!outbox_.empty() && master_ >= 0) {
                std::vector<uint8_t> out;
                out.swap(outbox_);
                // Unlocked before writing, because writeAll() can wait a long time for a slow
                // reader and would block every caller that needs the mutex.
                lock.unlock();
                writeAll(out.data(), out.size());
            }
        }
        // After an unplug the thread only idles until stop() is called, and nothing more is read
        // or sent.
        if (unplugged_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        serveBacklog();
        sendDueReplies();
        pollfd pfd{master_, POLLIN, 0};
        const int r = ::poll(&pfd, 1, 10);
        if (r > 0 && (pfd.revents & POLLIN)) handleInput();
        // POLLHUP on a master only means no program has the line open now.
        if (r > 0 && !(pfd.revents & POLLIN)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace kelvanto::sim
