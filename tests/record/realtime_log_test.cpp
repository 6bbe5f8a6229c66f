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
#include <unistd.h>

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
        ASSERT_TRUE(createRealTimeLog(path_, realTimeLogHeader(name, serial, kDate), &error)) << error;
        state.modify([&](MeterState& s) {
            s.sampling.logFileName = path_;
            s.sampling.logStartTick = startTick;
            s.sampling.loggingActive = 1;
        });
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

// A failed append does not end the log: the outage is told once when it
// starts and once when it ends, with the readings it cost.
TEST_F(RealTimeLogTest, AFailedAppendIsToldOnceAndAcquisitionGoesOn) {
    SharedMeterState state;
    start(state, "D", "S", 0);
    EXPECT_EQ(logReading(state, 1.0f, 100), "");
    // The folder goes away under the log, and comes back.
    std::remove(path_.c_str());
    ASSERT_EQ(::rmdir(dir_.c_str()), 0);
    EXPECT_EQ(logReading(state, 2.0f, 200), "Could not append to " + path_ +
                                                ": No such file or directory. Acquisition goes on and will add "
                                                "lines when it can.");
    EXPECT_EQ(logReading(state, 3.0f, 300), "");
    EXPECT_EQ(logReading(state, 4.0f, 400), "");
    MeterState s = state.snapshot();
    EXPECT_EQ(s.sampling.loggingActive, 1);
    EXPECT_EQ(s.sampling.logFileName, path_);
    ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
    EXPECT_EQ(logReading(state, 5.0f, 500), "Appending to " + path_ + " works again: 3 readings were lost.");
    EXPECT_EQ(logReading(state, 6.0f, 600), "");
    EXPECT_EQ(readFile(path_), "0.500\t5\r\n0.600\t6\r\n");
    s = state.snapshot();
    EXPECT_FALSE(s.sampling.logAppendFailing);
    EXPECT_EQ(s.sampling.logReadingsLost, 0u);
    EXPECT_EQ(logAppendWorksAgainText("f", 1), "Appending to f works again: 1 reading was lost.");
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
    // Told once each way, and the count of what was lost is the readings
    // the meter sent that never reached the file.
    EXPECT_EQ(live.effects.count("messageBox"), 2);
    unsigned lost = 0;
    for (const std::string& c : live.effects.calls())
        if (c.compare(0, back.size(), back) == 0) lost = static_cast<unsigned>(std::atoi(c.c_str() + back.size()));
    EXPECT_GE(lost, 5u);
    const std::string text = readFile(path_);
    EXPECT_EQ(text.compare(0, during.size(), during), 0) << "what was written before stays";
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
}

TEST_F(RealTimeLogTest, AFileThatCannotBeCreatedGivesTheSystemsReason) {
    std::string error;
    EXPECT_FALSE(createRealTimeLog(dir_ + "/no/such/folder.txt", "x", &error));
    EXPECT_EQ(error, "No such file or directory");
    EXPECT_FALSE(createRealTimeLog(dir_, "x", &error));  // a folder
    EXPECT_EQ(error, "Is a directory");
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
