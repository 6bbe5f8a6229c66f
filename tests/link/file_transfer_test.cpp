// The file transfer over the real serial port, with the simulated meter on
// a pseudo-terminal: the output file byte for byte, the stream's edge cases,
// progress, faults (rejection, a stream that stops, an unplugged meter),
// cancelling, and a long stream in bounded memory. After each transfer the
// link must be in step: readings flow again and are the meter's values.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "record/file_transfer.h"
#include "record/transfer_decoder.h"
#include "link/messages.h"
#include "sim/transfer_dataset.h"
#include "tests/link/link_fixture.h"

namespace kelvanto {
namespace {

using sim::TransferDataset;
using sim::transferRecord;
using testing::LiveLink;
using testing::RecordingEffects;
using testing::waitUntil;

class TransferEffects : public RecordingEffects {
public:
    void downloadProgressDetail(const DownloadProgress& p) override {
        std::lock_guard<std::mutex> lock(mutex_);
        percents_.push_back(p.percent);
        lastReceived_ = p.received;
    }
    void hideDownloadProgress() override { hides.fetch_add(1); }
    bool downloadCancelled() override { return cancel.load(); }
    std::vector<float> percents() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return percents_;
    }
    uint64_t lastReceived() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lastReceived_;
    }
    std::atomic<int> hides{0};
    std::atomic<bool> cancel{false};

private:
    mutable std::mutex mutex_;
    std::vector<float> percents_;
    uint64_t lastReceived_ = 0;
};

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool fileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

const std::string kHyphens = std::string(59, '-') + "\r\n";

class FileTransferTest : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/kelvanto-transfer-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        dir_ = dir;
        path_ = dir_ + "/download.dat";
    }
    void TearDown() override {
        live_.reset();
        std::remove(path_.c_str());
        ::rmdir(dir_.c_str());
    }
    void connect(const sim::SimOptions& options = sim::SimOptions()) {
        live_ = std::make_unique<LiveLink>(options);
        live_->link.setUiEffects(&effects_);
        ASSERT_TRUE(live_->connect());
        ASSERT_TRUE(waitUntil([&] { return live_->state_().detectorName != "No Detector"; }));
    }
    // Queues the transfer as the command does and waits for its end.
    void transfer(int timeoutMs = 20000) {
        const int hides = effects_.hides.load();
        live_->state.modify([&](MeterState& s) { s.transferFileName = path_; });
        live_->queue.enqueue(MSG_FILE_TRANSFER, 0, 6);
        ASSERT_TRUE(waitUntil([&] { return effects_.hides.load() > hides; }, timeoutMs));
        transferDone();
    }
    // The handler has returned (and told what it had to) once the request
    // has left the queue.
    void transferDone() {
        ASSERT_TRUE(waitUntil([&] {
            const auto head = live_->queue.head();
            return !head || head->messageId != MSG_FILE_TRANSFER;
        }, 20000));
    }
    // Readings flow again after the transfer, and they are the meter's.
    void expectReadingsFlow() {
        live_->state.modify([](MeterState& s) { s.lastReading = -1.0f; });
        ASSERT_TRUE(waitUntil([&] { return live_->state_().lastReading != -1.0f; }));
        const float r = live_->state_().lastReading;
        EXPECT_NEAR(r, 0.0123, 0.0123 * 0.05) << "a reading decoded out of step";
    }

    TransferEffects effects_;
    std::unique_ptr<LiveLink> live_;
    std::string dir_;
    std::string path_;
};

struct Case {
    const char* name;
    std::string header;
    std::vector<uint8_t> records;
    int32_t n;
    std::string expected;
};

TEST_F(FileTransferTest, StreamsAreWrittenByteForByteAndTheLinkStaysInStep) {
    const std::vector<Case> cases = {
        {"empty", "", {}, 0, kHyphens},
        {"header without line end", "KV-100 data", {}, 0, "KV-100 data" + kHyphens},
        {"line feeds become CR LF", "a\nb\r\nc\n", {}, 0, "a\r\nb\r\nc\r\n" + kHyphens},
        {"negative N", "h\n", transferRecord(0, {0.5}), -20, "h\r\n" + kHyphens},
        {"N of 20 cut to one record", "", cat({transferRecord(0, {0.5}), {1, 2, 3, 4}}), 20, kHyphens + "0.5\r\n"},
        {"kind 1 second value first", "", transferRecord(1, {1.5, 2.5}), 24, kHyphens + "2.5 \t1.5\r\n"},
        {"kind 2",
         "",
         transferRecord(2, {0.0123, 0.0131, 0.0117, 6.5, 1.25, 0.000154}),
         56,
         kHyphens + "Average:  0.0123\r\nMaxValue: 0.0131\r\nMinValue: 0.0117\r\nPTP :     6.5\r\n"
                    "RMS :     1.25\r\nSTD :     0.000154\r\n"},
        {"kind 3",
         "",
         transferRecord(3, {1, 2, 3, 4, 5, 6, 1e-05}),
         64,
         kHyphens + "Average:  1\r\nMaxValue: 2\r\nMinValue: 3\r\nPTP:      4\r\nRMS:      5\r\nSTD:      6\r\n"
                    "AvgPwr:   1e-05\r\n"},
        {"kind 9 is its kind field only",
         "",
         cat({transferRecord(9, {}), transferRecord(0, {-0.000123})}),
         24,
         kHyphens + "-0.000123\r\n"},
        {"kind 2 from mantissa 2000 code 2, kind 1 from 1000000 code 3",
         "",
         [] {
             std::vector<uint8_t> r;
             sim::putScaledLe(r, 2000, 2);
             for (int i = 0; i < 6; ++i) sim::putScaledLe(r, i + 1, 1);
             sim::putScaledLe(r, 1000000, 3);
             sim::putScaledLe(r, 7, 1);
             sim::putScaledLe(r, 8, 1);
             return r;
         }(),
         56 + 24,
         kHyphens + "Average:  1\r\nMaxValue: 2\r\nMinValue: 3\r\nPTP :     4\r\nRMS :     5\r\nSTD :     6\r\n"
                    "8 \t7\r\n"},
    };
    connect();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(path_.c_str());
        TransferDataset d;
        d.headerText = c.header;
        d.records = c.records;
        d.recordBytes = c.n;
        live_->sim.model().setTransferDataset(d);
        transfer();
        EXPECT_EQ(readFile(path_), c.expected);
        expectReadingsFlow();
    }
    EXPECT_EQ(effects_.count("messageBox"), 0);
}

TEST_F(FileTransferTest, TwoTransfersIntoOneFileLeaveBoth) {
    connect();
    TransferDataset d;
    d.headerText = "first\n";
    d.records = transferRecord(0, {1});
    d.recordBytes = 16;
    live_->sim.model().setTransferDataset(d);
    transfer();
    d.headerText = "second\n";
    d.records = transferRecord(0, {2});
    live_->sim.model().setTransferDataset(d);
    transfer();
    EXPECT_EQ(readFile(path_), "first\r\n" + kHyphens + "1\r\nsecond\r\n" + kHyphens + "2\r\n");
}

TEST_F(FileTransferTest, ProgressIsPostedOncePerShownChange) {
    connect();
    TransferDataset d;
    d.records = transferRecord(0, {0.25});
    d.recordBytes = 128;  // eight records of 16 bytes
    live_->sim.model().setTransferDataset(d);
    transfer();
    // 0 % is what the command showed; then one post per record.
    EXPECT_EQ(effects_.percents(), (std::vector<float>{12.5f, 25.0f, 37.5f, 50.0f, 62.5f, 75.0f, 87.5f}));
}

TEST_F(FileTransferTest, SmallPiecesAndAHeaderThatArrivesFirstGiveTheSameFile) {
    connect();
    TransferDataset d = sim::mixedDataset(4032);
    // The header announces its text as well, and arrives on its own first:
    // the handler waits for the rest instead of ending the transfer.
    d.announcedPayload = static_cast<int32_t>(8 + d.headerText.size());
    live_->sim.model().setTransferDataset(d);
    std::string expected;
    {
        TransferDecoder decoder;
        const auto plan = sim::makeTransferPlan(d);
        std::vector<uint8_t> stream(plan.prefix.begin() + 4, plan.prefix.end());
        stream.insert(stream.end(), plan.records.begin(), plan.records.end());
        ASSERT_EQ(decoder.feed(stream.data(), stream.size(), expected), stream.size());
        ASSERT_TRUE(decoder.done());
    }
    live_->sim.setSplit(4, 150);
    // The first piece is the reply header alone; later pieces are small.
    std::thread shrink([&] {
        waitUntil([&] { return live_->sim.transferBytesSent() >= 8; }, 5000);
        live_->sim.setSplit(13, 1);
    });
    transfer(60000);
    shrink.join();
    live_->sim.setSplit(0, 0);
    EXPECT_EQ(readFile(path_), expected);
    EXPECT_EQ(effects_.count("messageBox"), 0);
    expectReadingsFlow();
}

TEST_F(FileTransferTest, AStreamThatStopsEndsAfterTheLimitKeepingWhatArrived) {
    connect();
    TransferDataset d;
    d.headerText = "h\n";
    for (int i = 0; i < 10; ++i) {
        const auto r = transferRecord(0, {i + 1.0});
        d.records.insert(d.records.end(), r.begin(), r.end());
    }
    d.recordBytes = 160;
    live_->sim.model().setTransferDataset(d);
    // Reply header, L, N, the text, three records and half of the fourth.
    live_->sim.setTransferFaults(4 + 8 + 2 + 3 * 16 + 8, -1);
    transfer(kTransferNoDataLimitMs + 10000);
    EXPECT_EQ(readFile(path_), "h\r\n" + kHyphens + "1\r\n2\r\n3\r\n");
    const auto calls = effects_.calls();
    ASSERT_EQ(effects_.count("messageBox"), 1);
    EXPECT_NE(std::find(calls.begin(), calls.end(),
                        "messageBox:The transfer ended early: 66 of 170 bytes arrived.\r\n"
                        "The file keeps what was received."),
              calls.end());
    live_->sim.setTransferFaults(-1, -1);
    expectReadingsFlow();
}

// Every announced byte arrived, but the last record started before the
// announced end and runs past it, and the rest never comes: the stream is
// whole as announced, so nothing ended early.
TEST_F(FileTransferTest, AStreamWhoseLastRecordRunsPastItsEndIsWhole) {
    connect();
    TransferDataset d;
    d.headerText = "h\n";
    d.records = transferRecord(0, {0.5});
    d.recordBytes = 28;  // cut to 24: the second record starts at 16 and needs 32
    live_->sim.model().setTransferDataset(d);
    transfer(kTransferNoDataLimitMs + 10000);
    EXPECT_EQ(readFile(path_), "h\r\n" + kHyphens + "0.5\r\n");
    EXPECT_EQ(effects_.count("messageBox"), 0);
    expectReadingsFlow();
}

TEST_F(FileTransferTest, AnUnpluggedMeterEndsTheTransferWithOneMessage) {
    connect();
    TransferDataset d;
    d.records = transferRecord(0, {0.5});
    d.recordBytes = 16 * 100;
    live_->sim.model().setTransferDataset(d);
    live_->sim.setTransferFaults(-1, 4 + 8 + 5 * 16);
    transfer(kTransferNoDataLimitMs + 10000);
    std::string expected = kHyphens;
    for (int i = 0; i < 5; ++i) expected += "0.5\r\n";
    EXPECT_EQ(readFile(path_), expected);
    // The link reports the lost port; the transfer adds no second message.
    ASSERT_TRUE(waitUntil([&] { return effects_.count("linkLost") == 1; }));
    EXPECT_EQ(effects_.count("messageBox"), 0);
}

TEST_F(FileTransferTest, ARejectedTransferHidesTheWindowAndWritesNoFile) {
    connect();
    live_->sim.model().rejectIds({MSG_FILE_TRANSFER});
    transfer();
    EXPECT_FALSE(fileExists(path_));
    EXPECT_EQ(effects_.count("messageBox"), 0);
    expectReadingsFlow();
}

TEST_F(FileTransferTest, AFileThatCannotBeOpenedIsToldAndTheStreamStillRead) {
    connect();
    path_ = dir_ + "/missing-folder/download.dat";
    TransferDataset d;
    d.records = transferRecord(0, {0.5});
    d.recordBytes = 16 * 50;
    live_->sim.model().setTransferDataset(d);
    transfer();
    EXPECT_FALSE(fileExists(path_));
    const auto calls = effects_.calls();
    ASSERT_EQ(effects_.count("messageBox"), 1);
    EXPECT_NE(calls.back().find("Cannot open " + path_), std::string::npos) << calls.back();
    expectReadingsFlow();
}

// Cancel answers the user while the meter still sends: the window goes, one
// message says what the file kept, and the rest of the stream is read and
// thrown away so that the next reply is read in step.
TEST_F(FileTransferTest, CancelKeepsWhatArrivedAndDrainsTheRest) {
    connect();
    TransferDataset d;
    d.records = transferRecord(0, {0.5});
    d.recordBytes = 16 * 4000;
    const uint64_t announced = 8 + d.recordBytes;
    live_->sim.model().setTransferDataset(d);
    live_->sim.setTransferPaced(true);
    live_->state.modify([&](MeterState& s) { s.transferFileName = path_; });
    live_->queue.enqueue(MSG_FILE_TRANSFER, 0, 6);
    ASSERT_TRUE(waitUntil([&] { return effects_.lastReceived() > 2000; }, 10000));
    effects_.cancel = true;
    ASSERT_TRUE(waitUntil([&] { return effects_.hides.load() > 0; }, 20000));
    // Told before the meter had sent it all: the cancel did not wait for it.
    EXPECT_LT(live_->sim.transferBytesSent(), announced + 4);
    ASSERT_TRUE(waitUntil([&] { return effects_.count("messageBox") == 1; }));
    const std::string written = readFile(path_);
    live_->sim.setTransferPaced(false);

    ASSERT_EQ(written.compare(0, kHyphens.size(), kHyphens), 0);
    const std::size_t lines = (written.size() - kHyphens.size()) / 5;
    EXPECT_EQ(written, kHyphens + [&] {
        std::string s;
        for (std::size_t i = 0; i < lines; ++i) s += "0.5\r\n";
        return s;
    }());
    EXPECT_GT(lines, 0u);
    EXPECT_LT(lines, 4000u);
    // The bytes told are those the kept lines came from (a record still
    // arriving counts, it has no line yet).
    const std::string message = effects_.calls().back();
    const std::string prefix = "messageBox:Download cancelled: ";
    ASSERT_EQ(message.compare(0, prefix.size(), prefix), 0) << message;
    const unsigned long long kept = std::stoull(message.substr(prefix.size()));
    EXPECT_GE(kept, 8 + 16 * lines);
    EXPECT_LT(kept, 8 + 16 * (lines + 1));
    EXPECT_EQ(message, prefix + std::to_string(kept) + " of " + std::to_string(announced) + " bytes kept in " + path_);

    // The drain ends with the stream; the file is not touched by it.
    transferDone();
    EXPECT_EQ(readFile(path_), written);
    EXPECT_EQ(effects_.hides.load(), 1);
    EXPECT_EQ(effects_.count("messageBox"), 1);
    expectReadingsFlow();
}

// A transfer the meter never starts is given up by the link; its handler
// never ran to the end, so the link itself puts the progress window away
// (left up, it would keep the next transfer and the chart from opening)
// and says why no file came.
TEST(TransferGiveUpTest, ATransferTheMeterNeverStartsTakesItsWindowAwayAndIsTold) {
    struct Case {
        const char* what;
        std::vector<uint8_t> arrives;
        uint32_t waited;
    };
    const Case cases[] = {
        {"nothing arrives", {}, kTransferReplyLimitMs},
        {"bytes that are no reply header", {0x55, 0x55, 0x55, 0x55, 0x55}, kPollReplyLimitMs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SerialPort port;
        RequestQueue queue;
        SharedMeterState state;
        state.modify([](MeterState& s) { s.transferFileName = "/tmp/kelvanto-never-written.dat"; });
        const ReplyHandlerTable table = makeReplyHandlerTable();
        DeviceLink link(port, queue, state, table);
        TransferEffects effects;
        link.setUiEffects(&effects);
        queue.enqueue(MSG_FILE_TRANSFER, 0, 6);
        queue.takeHeadForSending();
        link.dispatch(100);
        if (!c.arrives.empty()) link.receive(c.arrives.data(), c.arrives.size(), 100);
        link.dispatch(100 + c.waited - 1);
        EXPECT_FALSE(queue.empty());
        EXPECT_EQ(effects.hides.load(), 0);
        link.dispatch(100 + c.waited);
        EXPECT_TRUE(queue.empty());
        EXPECT_EQ(effects.hides.load(), 1);
        EXPECT_EQ(effects.calls(), (std::vector<std::string>{std::string("messageBox:") +
                                                             DeviceLink::kTransferNotAnsweredText}));
        EXPECT_FALSE(fileExists("/tmp/kelvanto-never-written.dat"));
    }
}

// Any other request given up leaves the progress window alone.
TEST(TransferGiveUpTest, OtherRequestsGivenUpLeaveTheWindowAlone) {
    SerialPort port;
    RequestQueue queue;
    SharedMeterState state;
    const ReplyHandlerTable table = makeReplyHandlerTable();
    DeviceLink link(port, queue, state, table);
    TransferEffects effects;
    link.setUiEffects(&effects);
    queue.enqueue(MSG_GET_STATUS, 0, 2);
    queue.takeHeadForSending();
    link.dispatch(0);
    link.dispatch(kCommandReplyLimitMs);
    ASSERT_EQ(link.givenUpCount(), 1u);
    EXPECT_EQ(effects.hides.load(), 0);
    EXPECT_TRUE(effects.calls().empty());
}

long peakRssKb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, 6, "VmHWM:") == 0) return std::atol(line.c_str() + 6);
    return 0;
}

TEST_F(FileTransferTest, ALongTransferRunsInBoundedMemory) {
    connect();
    const TransferDataset d = sim::mixedDataset(20u << 20);
    live_->sim.model().setTransferDataset(d);
    const long before = peakRssKb();
    transfer(100000);
    const long growthKb = peakRssKb() - before;
    // What one cycle of the stream decodes to, times the cycles sent.
    std::string cycleText;
    {
        TransferDecoder decoder;
        std::vector<uint8_t> lengths = {0, 0, 0, 0, 0, 0, 0x0F, 0xC0};  // L 0, N 4032
        decoder.feed(lengths.data(), lengths.size(), cycleText);
        decoder.feed(d.records.data(), d.records.size(), cycleText);
        cycleText.erase(0, kHyphens.size());
    }
    const uint64_t cycles = static_cast<uint64_t>(d.recordBytes) / d.records.size();
    std::ifstream in(path_, std::ios::binary | std::ios::ate);
    const uint64_t size = static_cast<uint64_t>(in.tellg());
    EXPECT_EQ(size, d.headerText.size() + 2 + kHyphens.size() + cycles * cycleText.size());
    EXPECT_EQ(effects_.count("messageBox"), 0);
    // Far less than the 20 MB that went through.
    EXPECT_LT(growthKb, 12 * 1024) << "peak RSS grew by " << growthKb << " kB";
    expectReadingsFlow();
}

}  // namespace
}  // namespace kelvanto
