// The queue between the reader and an output: lines keep their order
// through an outage, an overflow drops the oldest and marks the hole once,
// and the end never waits for a blocked output longer than it is given.
#include "record/output_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace kelvanto {
namespace {

// An output whose state the test sets: working, failing, or blocked (a
// pipe nobody reads) until abandoned.
struct Output {
    std::mutex mutex;
    std::vector<std::string> written;
    std::atomic<bool> failing{false};
    std::atomic<bool> blocked{false};
    std::atomic<int> failures{0};
    // Gap lines wait in the writer's hands until released.
    std::atomic<bool> holdGapLines{false};
    std::atomic<bool> gapLineHeld{false};
};

class TestSink : public LineSink {
public:
    explicit TestSink(Output& out) : out_(out) {}
    bool write(const std::string& text, const std::atomic<bool>& abandon, std::string* error) override {
        if (text.rfind("gap ", 0) == 0) {
            while (out_.holdGapLines && !abandon) {
                out_.gapLineHeld = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            out_.gapLineHeld = false;
        }
        while (out_.blocked && !abandon) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (out_.blocked) {
            *error = "abandoned";
            return false;
        }
        if (out_.failing) {
            ++out_.failures;
            *error = "No space left on device";
            return false;
        }
        std::lock_guard<std::mutex> lock(out_.mutex);
        out_.written.push_back(text);
        return true;
    }

private:
    Output& out_;
};

bool waitUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 5000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return done();
}

std::vector<std::string> writtenOf(Output& out) {
    std::lock_guard<std::mutex> lock(out.mutex);
    return out.written;
}

struct Told {
    std::mutex mutex;
    std::vector<std::string> events;
    void add(const std::string& e) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(e);
    }
    std::vector<std::string> all() {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
};

OutputEvents recordingEvents(Told& told) {
    OutputEvents e;
    e.failed = [&told](const std::string& reason) { told.add("failed: " + reason); };
    e.recovered = [&told](int64_t at, uint64_t lost) {
        told.add("recovered at " + std::to_string(at) + ", lost " + std::to_string(lost));
    };
    e.overflowed = [&told] { told.add("overflowed"); };
    e.gapLine = [](int64_t from, int64_t to) { return "gap " + std::to_string(from) + "-" + std::to_string(to); };
    return e;
}

TEST(OutputQueueTest, LinesWaitThroughAnOutageAndAreWrittenInOrder) {
    Output out;
    Told told;
    OutputQueue q(std::make_unique<TestSink>(out), 100, recordingEvents(told), 5);
    q.push("a", 1);
    ASSERT_TRUE(waitUntil([&] { return writtenOf(out).size() == 1; }));
    out.failing = true;
    for (int i = 2; i <= 6; ++i) q.push(std::string(1, static_cast<char>('a' + i - 1)), i);
    ASSERT_TRUE(waitUntil([&] { return out.failures >= 3; }));
    EXPECT_TRUE(q.failing());
    out.failing = false;
    ASSERT_TRUE(waitUntil([&] { return writtenOf(out).size() == 6; }));
    EXPECT_EQ(q.finish(1000), 0u);
    EXPECT_EQ(writtenOf(out), (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
    // Told once when it starts, once when it ends, however many retries.
    EXPECT_EQ(told.all(), (std::vector<std::string>{"failed: No space left on device", "recovered at 2, lost 0"}));
    EXPECT_FALSE(q.lostWhileFailing(nullptr));
}

TEST(OutputQueueTest, AnOverflowDropsTheOldestAndMarksTheHoleOnce) {
    Output out;
    Told told;
    OutputQueue q(std::make_unique<TestSink>(out), 4, recordingEvents(told), 5);
    q.push("1", 10);
    ASSERT_TRUE(waitUntil([&] { return writtenOf(out).size() == 1; }));
    out.failing = true;
    q.push("2", 20);
    ASSERT_TRUE(waitUntil([&] { return out.failures >= 1; }));
    for (int i = 3; i <= 9; ++i) q.push(std::to_string(i), i * 10);
    std::string reason;
    EXPECT_TRUE(q.lostWhileFailing(&reason));
    EXPECT_EQ(reason, "No space left on device");
    out.failing = false;
    EXPECT_EQ(q.finish(5000), 0u);
    // 2 may be in the writer's hands when the queue overflows: it stays,
    // and the hole after it is one gap line from the last line written to
    // the first one kept.
    const auto w = writtenOf(out);
    ASSERT_GE(w.size(), 4u);
    EXPECT_EQ(w.front(), "1");
    EXPECT_EQ(w.back(), "9");
    int gaps = 0;
    for (const auto& l : w) gaps += l.rfind("gap ", 0) == 0;
    EXPECT_EQ(gaps, 1);
    EXPECT_EQ(q.dropped(), 9u - w.size() + 1);
    const auto t = told.all();
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0], "failed: No space left on device");
    EXPECT_EQ(t[1], "overflowed");
    EXPECT_EQ(t[2], "recovered at 20, lost " + std::to_string(q.dropped()));
}

// A pipe nobody reads: pushing never waits, and the end comes after the
// time it is given, counting what was not written.
TEST(OutputQueueTest, ABlockedOutputNeitherStopsPushesNorTheEnd) {
    Output out;
    out.blocked = true;
    OutputQueue q(std::make_unique<TestSink>(out), 36000, OutputEvents(), 5);
    for (int i = 0; i < 1000; ++i) q.push("line\n", i);
    EXPECT_EQ(q.finish(50), 1000u);
    EXPECT_TRUE(writtenOf(out).empty());
    q.push("after the end\n", 1001);  // ignored, not queued for nobody
    EXPECT_EQ(q.waiting(), 1000u);
}

// Lines dropped while a gap line is being written: the line after it is
// where that gap ends, so it stays, and the new hole gets its own line from
// there. Every gap line starts at a line that was written.
TEST(OutputQueueTest, AGapLineIsWrittenOnceWhenTheQueueOverflowsBehindIt) {
    Output out;
    Told told;
    OutputQueue q(std::make_unique<TestSink>(out), 4, recordingEvents(told), 5);
    q.push("1", 10);
    ASSERT_TRUE(waitUntil([&] { return writtenOf(out).size() == 1; }));
    out.failing = true;
    q.push("2", 20);
    ASSERT_TRUE(waitUntil([&] { return out.failures >= 1; }));
    for (int i = 3; i <= 8; ++i) q.push(std::to_string(i), i * 10);  // 2..5 dropped: a gap marker
    out.holdGapLines = true;
    out.failing = false;
    ASSERT_TRUE(waitUntil([&] { return out.gapLineHeld.load(); }));
    // The gap line is in the writer's hands; more lines overflow the queue.
    for (int i = 9; i <= 14; ++i) q.push(std::to_string(i), i * 10);
    out.holdGapLines = false;
    EXPECT_EQ(q.finish(5000), 0u);
    const auto w = writtenOf(out);
    ASSERT_GE(w.size(), 4u);
    EXPECT_EQ(w.front(), "1");
    EXPECT_EQ(w.back(), "14");
    // Each gap line runs from the line written before it to the one after.
    std::vector<std::string> starts;
    for (std::size_t i = 0; i < w.size(); ++i) {
        if (w[i].rfind("gap ", 0) != 0) continue;
        ASSERT_GT(i, 0u);
        ASSERT_LT(i + 1, w.size());
        ASSERT_NE(w[i - 1].rfind("gap ", 0), 0u) << "two gap lines in a row";
        ASSERT_NE(w[i + 1].rfind("gap ", 0), 0u) << "two gap lines in a row";
        EXPECT_EQ(w[i], "gap " + std::to_string(std::stoi(w[i - 1]) * 10) + "-" +
                            std::to_string(std::stoi(w[i + 1]) * 10));
        starts.push_back(w[i].substr(0, w[i].find('-')));
    }
    EXPECT_EQ(starts.size(), 2u);
    EXPECT_EQ(std::count(starts.begin(), starts.end(), starts.front()), 1);
}

// An output with no gap line (rows whose times and counter show the hole)
// that never works: lines dropped by overflow are no write, so the outage
// is told once and never said to be over.
TEST(OutputQueueTest, AGapWithoutALineIsNoRecovery) {
    Output out;
    Told told;
    OutputEvents events = recordingEvents(told);
    events.gapLine = [](int64_t, int64_t) { return std::string(); };
    OutputQueue q(std::make_unique<TestSink>(out), 3, events, 1);
    out.failing = true;
    q.push("1", 1);
    ASSERT_TRUE(waitUntil([&] { return told.all().size() == 1; }));
    for (int i = 2; i <= 40; ++i) {
        q.push(std::to_string(i), i);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(waitUntil([&] { return out.failures >= 20; }));
    EXPECT_TRUE(q.failing());
    q.finish(0);
    EXPECT_TRUE(writtenOf(out).empty());
    EXPECT_EQ(told.all(), (std::vector<std::string>{"failed: No space left on device", "overflowed"}));
}

}  // namespace
}  // namespace kelvanto
