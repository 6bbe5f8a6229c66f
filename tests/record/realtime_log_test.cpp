// The real-time log file: its header and reading lines byte for byte, in
// any locale, the failure of a later append, and the lines the reading
// handler appends while readings arrive from the simulated meter.
#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <csignal>
#include <sys/resource.h>
#include <cstdlib>
#include <sys/stat.h>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <chrono>
#include <unistd.h>
#include <fcntl.h>
#include <sys/file.h>
#include <poll.h>

#include "record/realtime_log.h"
#include "link/tick.h"
#include "tests/link/link_fixture.h"

namespace kelvanto {
namespace {

int readingLinesIn(const std::string& text) {
    int n = 0;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        if (end == std::string::npos) break;
        if (text[at] >= '0' && text[at] <= '9') ++n;
        at = end + 1;
    }
    return n;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

const LogDate kDate{2009, 5, 5, 2, 14, 3, 27};  // a Tuesday
const std::string kHyphens = std::string(50, '-');

class RealTimeLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/kelvanto-log-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        dir_ = dir;
        path_ = dir_ + "/log.txt";
    }
    void TearDown() override {
        std::remove(path_.c_str());
        ::rmdir(dir_.c_str());
    }
    // Acquisition as the start command leaves it.
    void start(SharedMeterState& state, const std::string& name, const std::string& serial, uint64_t startTick) {
        std::string error;
        ASSERT_EQ(startRealTimeLog(state, path_, realTimeLogHeader(name, serial, kDate), startTick, &error),
                  RealTimeLogStart::Started)
            << error;
    }
    std::string dir_;
    std::string path_;
};

TEST_F(RealTimeLogTest, HeaderAndReadingLinesByteForByte) {
    struct Case {
        const char* name;
        std::string detector, serial;
        uint64_t start;
        std::vector<std::pair<uint64_t, float>> readings;  // tick, reading
        std::string lines;
    };
    const std::vector<Case> cases = {
        {"three readings", "KP-30 Thermal", "123456", 1000,
         {{1100, 0.5f}, {1200, 0.25f}, {1300, 1e-05f}},
         "0.100\t0.5\r\n0.200\t0.25\r\n0.300\t1e-05\r\n"},
        {"negative reading", "KP-30 Thermal", "123456", 5000, {{6200, -0.000123f}}, "1.200\t-0.000123\r\n"},
        {"empty name and serial", "", "", 0, {}, ""},
        {"past the 32-bit tick", "D", "S", 0xFFFFFF00u, {{0x100000100u, 2.0f}}, "0.512\t2\r\n"},
        {"past 49.7 days", "D", "S", 1000, {{1000 + 50 * 86400000ull, 3.0f}}, "4320000.000\t3\r\n"},
        {"micro sign kept as its byte", "\xB5W head", "7", 0, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SharedMeterState state;
        start(state, c.detector, c.serial, c.start);
        for (const auto& [tick, reading] : c.readings) EXPECT_EQ(logReading(state, reading, tick), "");
        finishRealTimeLog(state, c.start, 5000);
        EXPECT_EQ(readFile(path_), "Real Time Acquisiton\r\nDetector Name : " + c.detector +
                                       "\r\nSerial Number : " + c.serial +
                                       "\r\nTuesday, 05 May 2009 - 14:03:27\r\n" + kHyphens + "\r\n" + c.lines);
    }
}

TEST_F(RealTimeLogTest, DatesAndNumbersIgnoreTheUserLocale) {
    // A locale with a decimal comma and its own day names (built for the
    // test run; see the test's environment).
    const char* previous = std::setlocale(LC_ALL, nullptr);
    const std::string saved = previous ? previous : "C";
    ::setenv("LOCPATH", KELVANTO_TEST_LOCALES, 1);
    if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) GTEST_SKIP() << "no de_DE.UTF-8 locale on this machine";
    char probe[16];
    std::snprintf(probe, sizeof probe, "%.1f", 1.5);
    EXPECT_STREQ(probe, "1,5");
    EXPECT_EQ(realTimeLogLine(2500, 0.0125f), "2.500\t0.0125\r\n");
    EXPECT_EQ(formatLogDate({2026, 12, 15, 2, 9, 5, 0}), "Tuesday, 15 December 2026 - 09:05:00");
    EXPECT_EQ(formatLogDate({2024, 2, 29, 4, 23, 59, 59}), "Thursday, 29 February 2024 - 23:59:59");
    std::setlocale(LC_ALL, saved.c_str());
}

// A failed append does not end the log or lose its lines: the outage is
// told once when it starts and once when it ends, and the lines that
// waited follow in order.
TEST_F(RealTimeLogTest, AFailedAppendIsToldOnceAndItsLinesWait) {
    SharedMeterState state;
    start(state, "D", "S", 0);
    EXPECT_EQ(logReading(state, 1.0f, 100), "");
    ASSERT_TRUE(testing::waitUntil([&] { return readFile(path_).find("0.100\t1\r\n") != std::string::npos; }));
    // The folder goes away under the log, and comes back.
    std::remove(path_.c_str());
    ASSERT_EQ(::rmdir(dir_.c_str()), 0);
    uint32_t tick = 100;
    std::vector<std::string> told;
    std::string expected;
    // Readings go on; the first call after the writer met the failure tells it.
    const auto readUntilTold = [&](std::size_t count) {
        for (int i = 0; i < 2000 && told.size() < count; ++i) {
            tick += 100;
            const float reading = static_cast<float>(tick) / 100;
            expected += realTimeLogLine(tick, reading);
            const std::string t = logReading(state, reading, tick);
            if (!t.empty()) told.push_back(t);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };
    readUntilTold(1);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], "Could not append to " + path_ +
                           ": No such file or directory. Acquisition goes on and will add lines when it can.");
    MeterState s = state.snapshot();
    EXPECT_EQ(s.sampling.loggingActive, 1);
    EXPECT_TRUE(s.sampling.logAppendFailing);
    ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
    readUntilTold(2);
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[1], "Appending to " + path_ + " works again: 0 readings were lost.");
    finishRealTimeLog(state, tick, 5000);
    EXPECT_EQ(readFile(path_), expected);
    s = state.snapshot();
    EXPECT_FALSE(s.sampling.logAppendFailing);
    EXPECT_EQ(s.sampling.logReadingsLost, 0u);
    EXPECT_EQ(logAppendWorksAgainText("f", 1), "Appending to f works again: 1 reading was lost.");
}

// Readings rejected or given up on leave a hole the log marks once it
// matters; the line is the one kelvanto-cli writes.
TEST_F(RealTimeLogTest, MissedReadingsAreMarkedByAGapLine) {
    SharedMeterState state;
    start(state, "D", "S", 0);
    struct Step {
        uint32_t tick;
        uint64_t missedBefore;  // readings missed before this one
    } steps[] = {{100, 0}, {200, 0}, {400, 1}, {2600, 5}, {2700, 0}, {9700, 0}};
    for (const Step& st : steps) {
        state.modify([&](MeterState& m) { m.sampling.logReadingsMissed += st.missedBefore; });
        EXPECT_EQ(logReading(state, 1.0f, st.tick), "");
    }
    finishRealTimeLog(state, 9700, 5000);
    const std::string body = readFile(path_).substr(readFile(path_).find(kHyphens) + kHyphens.size() + 2);
    // One rejected reading is a hole of 0.2 s, shown by the times alone; a
    // slow meter that missed nothing gets no line either.
    EXPECT_EQ(body, "0.100\t1\r\n0.200\t1\r\n0.400\t1\r\n"
                    "# no readings from 0.400 to 2.600: the meter did not answer\r\n"
                    "2.600\t1\r\n2.700\t1\r\n9.700\t1\r\n");
}

// The same over a live link with a full file system, as a file-size limit
// makes it: readings and acquisition go on, and lines resume afterwards.
TEST_F(RealTimeLogTest, ALiveLogOutlastsAFullDisk) {
    testing::LiveLink live;
    ASSERT_TRUE(live.connect());
    ASSERT_TRUE(testing::waitUntil([&] { return live.state_().detectorName != "No Detector"; }));
    start(live.state, "KP-30 Thermal", "123456", tickMs());
    ASSERT_TRUE(testing::waitUntil([&] { return readingLinesIn(readFile(path_)) >= 3; }));

    // No byte more fits: every append fails with EFBIG (SIGXFSZ ignored).
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    struct rlimit full = saved;
    full.rlim_cur = static_cast<rlim_t>(st.st_size);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
    const uint64_t readingsAtFull = live.state_().readingCount;
    const std::string failed = "messageBox:Could not append to " + path_ +
                               ": File too large. Acquisition goes on and will add lines when it can.";
    const bool told = testing::waitUntil([&] {
        return live.effects.count(failed) == 1 && live.state_().readingCount >= readingsAtFull + 5;
    });
    const std::string during = readFile(path_);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);
    ASSERT_TRUE(told);
    EXPECT_EQ(static_cast<off_t>(during.size()), st.st_size);
    EXPECT_EQ(live.state_().sampling.loggingActive, 1);

    const std::string back = "messageBox:Appending to " + path_ + " works again: ";
    ASSERT_TRUE(testing::waitUntil([&] { return live.effects.count(back) == 1; }));
    ASSERT_TRUE(testing::waitUntil([&] { return readingLinesIn(readFile(path_)) >= readingLinesIn(during) + 3; }));
    live.state.modify([](MeterState& m) { m.sampling.loggingActive = 0; });
    finishRealTimeLog(live.state, tickMs64(), 5000);
    // Told once each way; the readings of the outage waited and were
    // written after it, none lost.
    EXPECT_EQ(live.effects.count("messageBox"), 2);
    EXPECT_EQ(live.effects.count(back + "0 readings were lost."), 1);
    const std::string text = readFile(path_);
    EXPECT_GE(readingLinesIn(text), readingLinesIn(during) + 5);
    EXPECT_EQ(text.compare(0, during.size(), during), 0) << "what was written before stays";
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
}

// A log that ends while readings are missing ends with the gap line up to
// the moment it ends, under the rule that holds between readings.
TEST_F(RealTimeLogTest, AStopDuringASilenceEndsWithTheGapLine) {
    struct Case {
        const char* name;
        uint64_t missed;  // readings missed after the last line
        uint64_t stopAt;
        std::string end;
    } cases[] = {
        {"silent for 5 s", 4, 5100, "# no readings from 0.100 to 5.100: the meter did not answer\r\n"},
        {"nothing missed", 0, 5100, ""},
        {"missed, but under a second", 1, 900, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SharedMeterState state;
        start(state, "D", "S", 0);
        EXPECT_EQ(logReading(state, 1.0f, 100), "");
        state.modify([&](MeterState& m) {
            m.sampling.logReadingsMissed += c.missed;
            m.sampling.loggingActive = 0;
            m.sampling.logFileName.clear();
        });
        // A reading handled after the stop is not the log's.
        EXPECT_EQ(logReading(state, 2.0f, c.stopAt - 10), "");
        finishRealTimeLog(state, c.stopAt, 5000);
        const std::string text = readFile(path_);
        EXPECT_EQ(text.substr(text.find(kHyphens) + kHyphens.size() + 2), "0.100\t1\r\n" + c.end);
    }
}

// Every writer of a log takes the same lock: a file another program holds
// (as kelvanto-cli does, with flock) is refused before anything in it is
// emptied, and the window's file, once started, is refused to the others.
TEST_F(RealTimeLogTest, AFileAnotherWriterHoldsIsRefusedUntouched) {
    {
        std::ofstream other(path_, std::ios::binary);
        other << "another program's lines\n";
    }
    const int held = ::open(path_.c_str(), O_WRONLY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    SharedMeterState state;
    std::string error;
    EXPECT_EQ(startRealTimeLog(state, path_, "header\r\n", 0, &error), RealTimeLogStart::InUse);
    EXPECT_EQ(readFile(path_), "another program's lines\n");
    EXPECT_EQ(state.snapshot().sampling.loggingActive, 0);
    EXPECT_EQ(logFileInUseText("/tmp/a.txt"), "/tmp/a.txt is being written by another program");
    ::close(held);

    ASSERT_EQ(startRealTimeLog(state, path_, "header\r\n", 0, &error), RealTimeLogStart::Started) << error;
    EXPECT_EQ(logReading(state, 1.0f, 100), "");
    const int other = ::open(path_.c_str(), O_WRONLY);
    ASSERT_GE(other, 0);
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0) << "the window's log holds the lock";
    finishRealTimeLog(state, 100, 5000);
    EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0) << "and lets it go when it ends";
    ::close(other);
    EXPECT_EQ(readFile(path_), "header\r\n0.100\t1\r\n");
}

// A FIFO: opened without waiting for a reader and kept open while its
// reader stays, so the reader meets no end of file between lines; the end
// of the log never waits for it, whether nobody reads it, its reader
// stopped reading, or its reader left in the middle (a broken pipe, not a
// signal that ends the program).
TEST_F(RealTimeLogTest, AFifoNeverHoldsTheEndOfTheLog) {
    const auto previous = std::signal(SIGPIPE, SIG_IGN);  // as the window does
    const std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string error;
    enum class Reader { None, ReadsAll, Stops, Leaves };
    for (const Reader reader : {Reader::None, Reader::ReadsAll, Reader::Stops, Reader::Leaves}) {
        SCOPED_TRACE(static_cast<int>(reader));
        int fd = -1;
        if (reader != Reader::None) {
            fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
            ASSERT_GE(fd, 0);
        }
        SharedMeterState state;
        ASSERT_EQ(startRealTimeLog(state, fifo, "header\r\n", 0, &error), RealTimeLogStart::Started) << error;
        std::vector<std::string> told;
        std::string got;
        const auto readSome = [&] {
            char buffer[4096];
            for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
        };
        // Enough lines to fill a pipe nobody empties.
        for (uint32_t i = 1; i <= 8000; ++i) {
            const std::string t = logReading(state, 1.0f, i);
            if (!t.empty()) told.push_back(t);
            if (reader == Reader::ReadsAll && i % 100 == 0) {
                ASSERT_TRUE(testing::waitUntil([&] {
                    readSome();
                    return got.find(realTimeLogLine(i, 1.0f)) != std::string::npos;
                }));
            }
            if (reader == Reader::Leaves && i == 6000) {
                // It leaves once the writer has the FIFO open and lines in it.
                ASSERT_TRUE(testing::waitUntil([&] {
                    pollfd p{fd, POLLIN, 0};
                    return ::poll(&p, 1, 0) == 1;
                }));
                ::close(fd);
                fd = -1;
            }
        }
        if (reader != Reader::ReadsAll) {
            ASSERT_TRUE(testing::waitUntil([&] {
                for (int i = 0; i < 3; ++i) {
                    const std::string t = logReading(state, 1.0f, 8001);
                    if (!t.empty()) told.push_back(t);
                }
                return reader == Reader::Stops || !told.empty();
            }));
        }
        state.modify([](MeterState& m) { m.sampling.loggingActive = 0; });
        finishRealTimeLog(state, 8001, 200);
        if (reader == Reader::ReadsAll) {
            readSome();
            EXPECT_EQ(got.rfind("header\r\n0.001\t1\r\n", 0), 0u);
            EXPECT_EQ(readingLinesIn(got), 8000) << "no line lost, no end of file between lines";
            EXPECT_TRUE(told.empty());
        }
        if (reader == Reader::None) {
            EXPECT_EQ(told.front(), "Could not append to " + fifo +
                                        ": no program reads it. Acquisition goes on and will add lines when it can.");
        }
        if (reader == Reader::Leaves) {
            EXPECT_EQ(told.front(), "Could not append to " + fifo +
                                        ": Broken pipe. Acquisition goes on and will add lines when it can.");
        }
        if (fd >= 0) ::close(fd);
    }
    std::remove(fifo.c_str());
    std::signal(SIGPIPE, previous);
}

TEST_F(RealTimeLogTest, AFileThatCannotBeCreatedGivesTheSystemsReason) {
    std::string error;
    SharedMeterState state;
    EXPECT_EQ(startRealTimeLog(state, dir_ + "/no/such/folder.txt", "x", 0, &error), RealTimeLogStart::Failed);
    EXPECT_EQ(error, "No such file or directory");
    EXPECT_EQ(startRealTimeLog(state, dir_, "x", 0, &error), RealTimeLogStart::Failed);  // a folder
    EXPECT_EQ(error, "Is a directory");
    EXPECT_EQ(state.snapshot().sampling.loggingActive, 0);
}

TEST_F(RealTimeLogTest, ReadingsFromTheMeterAreAppendedAsTheyArrive) {
    testing::LiveLink live;
    ASSERT_TRUE(live.connect());
    ASSERT_TRUE(testing::waitUntil([&] { return live.state_().detectorName != "No Detector"; }));
    start(live.state, "KP-30 Thermal", "123456", tickMs());
    // The file is whole on disk after every reading: read it while it grows.
    std::string text;
    ASSERT_TRUE(testing::waitUntil([&] {
        text = readFile(path_);
        return std::count(text.begin(), text.end(), '\n') >= 5 + 5;
    }));
    live.state.modify([](MeterState& s) {
        s.sampling.loggingActive = 0;
        s.sampling.logFileName.clear();
    });
    finishRealTimeLog(live.state, tickMs64(), 5000);
    std::istringstream lines(readFile(path_));
    std::string line;
    for (int i = 0; i < 5; ++i) std::getline(lines, line);
    EXPECT_EQ(line, kHyphens + "\r");
    int n = 0;
    double lastSeconds = -1;
    while (std::getline(lines, line)) {
        ASSERT_EQ(line.back(), '\r') << line;
        double seconds = 0, reading = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "%lf\t%lf", &seconds, &reading), 2) << line;
        EXPECT_GE(seconds, lastSeconds);
        lastSeconds = seconds;
        EXPECT_NEAR(reading, 0.0123, 0.0123 * 0.05) << line;
        ++n;
    }
    EXPECT_GE(n, 5);
    EXPECT_EQ(live.effects.count("messageBox"), 0);
}

}  // namespace
}  // namespace kelvanto

namespace kelvanto {
namespace {

// One rule for the window and the tool: a hole is marked once readings were
// missed and it lasts a second or more.
TEST(RealTimeLogGapTest, AGapLineMarksMissedReadingsOnceTheHoleMatters) {
    struct Case {
        uint64_t missed;
        int64_t fromMs, toMs;
        bool marked;
    } cases[] = {
        {0, 1000, 9000, false},  // slow readings, none missed: the times show it
        {1, 1000, 1200, false},  // one rejected reading among readings every 100 ms
        {1, 1000, 2000, true},   // a request given up on takes longer than a second
        {5, 1000, 1999, false},
        {3, 4294967000LL, 4294969000LL, true},  // past the 32-bit millisecond wrap
    };
    for (const Case& c : cases)
        EXPECT_EQ(realTimeLogGapMatters(c.missed, c.fromMs, c.toMs), c.marked) << c.missed << " " << c.fromMs;
    EXPECT_EQ(realTimeLogGapLine(1500, 64250, "ttyUSB0 was disconnected"),
              "# no readings from 1.500 to 64.250: ttyUSB0 was disconnected\r\n");
}

}  // namespace
}  // namespace kelvanto
