#include "record/file_transfer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "record/transfer_decoder.h"
#include "link/serial_port.h"
#include "link/tick.h"
#include "format/c_locale_text.h"
#include "link/file_open.h"

namespace kelvanto {
namespace {

constexpr int kReadWaitMs = 50;
constexpr uint32_t kProgressRefreshMs = 500;

enum class ReadResult { Bytes, Idle, Ended };

// Why the stream stopped before its end.
enum class EarlyEnd { None, NoData, PortClosed, DeviceLost, ReadFailed, ShuttingDown };

class TransferRun {
public:
    explicit TransferRun(ReplyContext& ctx) : ctx_(ctx), lastData_(tickMs()) {}

    // One port read of at most want bytes (never more than one read area),
    // waiting briefly. Ends the run's waiting on every reason to stop.
    ReadResult readMore(std::size_t want, uint8_t* area, int* got) {
        *got = 0;
        if (ctx_.effects.closing()) return end(EarlyEnd::ShuttingDown);
        SerialPort* port = ctx_.port;
        if (!port || !port->isOpen()) return end(EarlyEnd::PortClosed);
        want = std::min<std::size_t>(want, SerialPort::kReadAreaSize);
        const int n = port->ReadData(area, static_cast<int>(want), kReadWaitMs);
        if (n > 0) {
            *got = n;
            lastData_ = tickMs();
            return ReadResult::Bytes;
        }
        if (n < 0 || port->deviceLost()) {
            if (!port->isOpen()) return end(EarlyEnd::PortClosed);
            return end(port->deviceLost() ? EarlyEnd::DeviceLost : EarlyEnd::ReadFailed);
        }
        if (tickMs() - lastData_ >= kTransferNoDataLimitMs) return end(EarlyEnd::NoData);
        return ReadResult::Idle;
    }

    EarlyEnd early() const { return early_; }

private:
    ReadResult end(EarlyEnd why) {
        early_ = why;
        return ReadResult::Ended;
    }

    ReplyContext& ctx_;
    uint32_t lastData_;
    EarlyEnd early_ = EarlyEnd::None;
};

class OutputFile : public TransferOutput {
public:
    explicit OutputFile(const std::string& path) : path_(path) {
        if (path.empty()) {
            error_ = std::strerror(ENOENT);
            return;
        }
        file_ = openFile(path, "ab");
        if (!file_) error_ = std::strerror(errno);
        openFailed_ = !file_;
    }
    ~OutputFile() override { close(); }

    void write(std::string& text) override {
        if (file_ && !text.empty() && std::fwrite(text.data(), 1, text.size(), file_) != text.size()) fail(errno);
        text.clear();
    }
    void close() override {
        if (file_ && std::fclose(file_) != 0) {
            file_ = nullptr;
            fail(errno);
        }
        file_ = nullptr;
    }
    bool writing() const override { return file_ != nullptr; }
    // What to tell the user about the file, empty when all went well.
    std::string problem() const override {
        if (error_.empty()) return std::string();
        if (openFailed_) return "Cannot open " + path_ + "\r\n" + error_ + "\r\nThe transfer was read but not saved.";
        return "Cannot write to " + path_ + "\r\n" + error_ + "\r\nThe file keeps what was written before.";
    }

private:
    void fail(int err) {
        if (error_.empty()) error_ = std::strerror(err ? err : EIO);
        if (file_) std::fclose(file_);
        file_ = nullptr;
    }

    std::string path_;
    FILE* file_ = nullptr;
    std::string error_;
    bool openFailed_ = false;
};

std::string earlyEndText(uint64_t arrived, uint64_t announced) {
    return formatCLocale("The transfer ended early: %llu of %llu bytes arrived.\r\nThe file keeps what was received.",
                         static_cast<unsigned long long>(arrived), static_cast<unsigned long long>(announced));
}

// The stream bytes counted as the progress window counts them.
std::string cancelledText(uint64_t kept, uint64_t announced, const std::string& path) {
    return formatCLocale("Download cancelled: %llu of %llu bytes kept in ", static_cast<unsigned long long>(kept),
                         static_cast<unsigned long long>(announced)) +
           path;
}

void handleTransfer(ReplyContext& ctx, const std::function<TransferOutput&()>& openOutput) {
    ReplyBuffer& b = ctx.buffer;
    uint8_t area[SerialPort::kReadAreaSize];
    TransferRun run(ctx);

    // The front is examined once, as for every reply.
    ReplyFront front = b.examineFront();
    if (front == ReplyFront::Rejected) {
        ctx.replyStatus = kReplyStatusRejected;
        ctx.effects.hideDownloadProgress();
        return;
    }
    if (front == ReplyFront::Unrecognised || b.size() < 4) return;
    if (front == ReplyFront::Incomplete) {
        // A normal header whose announced part is not all here yet: wait for
        // it like any incomplete reply, but here, since nothing else may be
        // exchanged until this stream has been read.
        const std::size_t announced = static_cast<std::size_t>(b.payloadLength()) + 4;
        while (b.size() < announced) {
            int got = 0;
            const ReadResult r = run.readMore(announced - b.size(), area, &got);
            if (r == ReadResult::Bytes) b.append(area, static_cast<std::size_t>(got));
            if (r == ReadResult::Ended) break;
        }
        if (b.size() < announced) {
            const uint64_t arrived = b.size() - 4;
            b.clear();
            ctx.effects.hideDownloadProgress();
            ctx.replyStatus = kReplyStatusDone;
            ctx.effects.transferEnded(arrived, announced - 4, true);
            if (run.early() != EarlyEnd::DeviceLost && run.early() != EarlyEnd::ShuttingDown)
                ctx.effects.notice(earlyEndText(arrived, announced - 4));
            return;
        }
        front = b.examineFront();
        if (front != ReplyFront::Complete) return;
    }

    // The reply's header is consumed. Take over every buffered byte: the
    // stream runs past the length the header announced.
    std::string held;
    if (const auto payload = b.readText(b.payloadLength())) held = *payload;
    b.endReply();
    if (const auto rest = b.readText(static_cast<int32_t>(b.size()))) held += *rest;

    const std::string path = ctx.state.read([](const MeterState& s) { return s.transferFileName; });
    TransferOutput& file = openOutput();
    bool cancelled = false;
    std::string out;
    out.reserve(kTransferWriteChunk + 4096);

    TransferDecoder decoder;
    const uint32_t started = tickMs();
    float shownPercent = 0.0f;
    uint32_t lastPost = started;
    uint64_t postedBytes = 0;
    const auto post = [&](float percent) {
        // A cancelled transfer's window is gone; the drain must not bring it back.
        if (cancelled) return;
        shownPercent = percent;
        lastPost = tickMs();
        postedBytes = decoder.consumed();
        DownloadProgress p;
        p.percent = percent;
        p.received = decoder.consumed();
        p.total = decoder.announced();
        const uint32_t elapsed = tickMs() - started;
        if (elapsed >= 500 && p.received > 0 && p.total > p.received)
            p.secondsLeft = static_cast<int64_t>(double(p.total - p.received) * elapsed / 1000.0 / double(p.received));
        ctx.effects.downloadProgressDetail(p);
    };
    decoder.setProgressFunction(post);

    auto consume = [&](const uint8_t* bytes, std::size_t count) {
        const std::size_t used = decoder.feed(bytes, count, out);
        if (cancelled || !file.writing()) out.clear();
        if (out.size() >= kTransferWriteChunk) file.write(out);
        return used;
    };

    std::size_t used = consume(reinterpret_cast<const uint8_t*>(held.data()), held.size());
    if (used < held.size()) {
        // Bytes beyond the stream's end are not ours: leave them in front.
        b.append(reinterpret_cast<const uint8_t*>(held.data()) + used, held.size() - used);
    }
    held.clear();
    held.shrink_to_fit();

    while (!decoder.done()) {
        if (!cancelled && ctx.effects.downloadCancelled()) {
            // The meter cannot be told to stop, so the user is answered now
            // and the rest of its stream is read here and thrown away: left
            // in the buffer, it would be taken for the replies that follow.
            cancelled = true;
            file.write(out);
            file.close();
            ctx.effects.hideDownloadProgress();
            ctx.effects.transferEnded(decoder.consumed(), decoder.announced(), true);
            std::string message = cancelledText(decoder.consumed(), decoder.announced(), path);
            const std::string problem = file.problem();
            if (!problem.empty()) message += "\r\n" + problem;
            ctx.effects.notice(message);
        }
        int got = 0;
        const ReadResult r = run.readMore(static_cast<std::size_t>(std::min<uint64_t>(decoder.wanted(), sizeof area)),
                                          area, &got);
        if (r == ReadResult::Ended) break;
        if (r == ReadResult::Bytes) consume(area, static_cast<std::size_t>(got));
        // The bytes and the time left move between percentage steps, which
        // on a long stream at line rate are seconds apart.
        if (decoder.consumed() != postedBytes && tickMs() - lastPost >= kProgressRefreshMs) post(shownPercent);
    }

    ctx.replyStatus = kReplyStatusDone;
    if (cancelled) return;  // told when it was cancelled
    file.write(out);
    file.close();
    ctx.effects.hideDownloadProgress();

    // A stream that delivered every byte it announced is whole, even when
    // its last record ran past the announced end and the rest never came.
    const bool early = run.early() != EarlyEnd::None && decoder.consumed() < decoder.announced();
    std::string message;
    if (early && run.early() != EarlyEnd::DeviceLost && run.early() != EarlyEnd::ShuttingDown)
        message = earlyEndText(decoder.consumed(), decoder.announced());
    if (decoder.lengthsKnown() && decoder.recordBytes() < 0)
        ctx.effects.transferRecordCountNegative(decoder.recordBytes());
    const std::string problem = file.problem();
    if (!problem.empty()) message += (message.empty() ? "" : "\r\n") + problem;
    ctx.effects.transferEnded(decoder.consumed(), decoder.announced(), early);
    if (!message.empty()) ctx.effects.notice(message);
}

}  // namespace

void handleFileTransfer(ReplyContext& ctx) {
    // Opened only once the reply's header is here: a refused transfer
    // leaves the file alone.
    std::unique_ptr<OutputFile> file;
    handleTransfer(ctx, [&file, &ctx]() -> TransferOutput& {
        const std::string path = ctx.state.read([](const MeterState& s) { return s.transferFileName; });
        file = std::make_unique<OutputFile>(path);
        return *file;
    });
}

void handleFileTransferInto(ReplyContext& ctx, TransferOutput& output) {
    handleTransfer(ctx, [&output]() -> TransferOutput& { return output; });
}

}  // namespace kelvanto
