// kelvanto-cli as a user runs it, against the simulated meter on a
// pseudo-terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/stat.h>

#include "record/transfer_decoder.h"
#include "link/messages.h"
#include "sim/pty_server.h"
#include "sim/transfer_dataset.h"
#include "tests/cli/cli_process.h"
#include "tests/link/link_fixture.h"

using namespace kelvanto;
using kelvanto::clitest::CliProcess;
using kelvanto::clitest::crlfLines;
using kelvanto::clitest::quietMeter;
using kelvanto::clitest::pointLink;
using kelvanto::clitest::readFile;
using kelvanto::clitest::readingLines;
using kelvanto::clitest::runCli;
using kelvanto::clitest::TempDir;
using kelvanto::testing::waitUntil;

namespace {

// Every reading line: three decimals, a tab, the value; times rising.
void expectReadingLines(const std::vector<std::string>& lines, const std::string& value) {
    const std::regex line("([0-9]+\\.[0-9]{3})\t" + value);
    double last = -1;
    for (const std::string& l : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        const double t = std::atof(m[1].str().c_str());
        EXPECT_GT(t, last);
        last = t;
    }
}

// The file the window's transfer writes for the stream the simulated meter
// sends for dataset d: the same stream decoded by the core's decoder.
std::string windowTransferText(const sim::TransferDataset& d) {
    const sim::TransferPlan plan = sim::makeTransferPlan(d);
    std::vector<uint8_t> stream(plan.prefix.begin() + 4, plan.prefix.end());  // past the reply header
    for (uint64_t sent = 0; sent < plan.recordBytes;) {
        const uint64_t n = std::min<uint64_t>(plan.records.size(), plan.recordBytes - sent);
        stream.insert(stream.end(), plan.records.begin(), plan.records.begin() + static_cast<std::ptrdiff_t>(n));
        sent += n;
    }
    TransferDecoder decoder;
    std::string out;
    EXPECT_EQ(decoder.feed(stream.data(), stream.size(), out), stream.size());
    EXPECT_TRUE(decoder.done());
    return out;
}

}  // namespace

TEST(CliEndToEndTest, StatusPrintsTheStatusPageLines) {
    sim::PtyServer meter(quietMeter());
    ASSERT_TRUE(meter.start());
    const auto r = runCli({meter.portPath(), "status"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "Detector Name : KP-30 Thermal\n"
              "Serial Number : 123456\n"
              "Mode: Power\n"
              "Scale: 30.0 mW\n"
              "Lambda : 1064 nm\n"
              "Trig Level: 2.00%\n"
              "\n"
              "Multiplier #1: 1.00 \n"
              "Offset #1: 0.000 p\n"
              "Multiplier #2: 1.00 \n"
              "Offset #2: 0.000 p\n"
              "\n"
              "Analog Output:  Off\n"
              "Autoscale: On\n"
              "Attenuator: Off\n"
              "Anticipation: Off\n"
              "Wavelength window: 400 to 1100 nm\n");

    const auto j = runCli({meter.portPath(), "status", "--json"});
    EXPECT_EQ(j.status, 0) << j.err;
    EXPECT_NE(j.out.find("\"detectorName\":\"KP-30 Thermal\",\"serialNumber\":\"123456\",\"mode\":\"Power\""),
              std::string::npos)
        << j.out;
    EXPECT_NE(j.out.find("\"wavelengthNm\":1064"), std::string::npos);
}

// Heads below mode 4001 report their window as places in a preset table;
// the tool shows it in nm whatever the form.
TEST(CliEndToEndTest, StatusShowsTheWavelengthWindowInNmInEveryMode) {
    const struct {
        int32_t mode, min, max;
        const char* line;
        const char* json;
    } cases[] = {
        {3002, 3, 15, "Wavelength window: 325 to 1064 nm\n", "\"wavelengthWindowNm\":[325,1064]"},
        {3001, 7, 19, "Wavelength window: 488 to 10600 nm\n", "\"wavelengthWindowNm\":[488,10600]"},
        {3003, 0, 5, "Wavelength window: 193 to 337 nm\n", "\"wavelengthWindowNm\":[193,337]"},
        {4001, 400, 1100, "Wavelength window: 400 to 1100 nm\n", "\"wavelengthWindowNm\":[400,1100]"},
    };
    for (const auto& c : cases) {
        sim::SimOptions options = quietMeter();
        options.wavelengthMode = c.mode;
        options.wavelengthMin = c.min;
        options.wavelengthMax = c.max;
        sim::PtyServer meter(options);
        ASSERT_TRUE(meter.start());
        const auto r = runCli({meter.portPath(), "status"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(c.line), std::string::npos) << c.mode << "\n" << r.out;
        const auto j = runCli({meter.portPath(), "status", "--json"});
        EXPECT_NE(j.out.find(c.json), std::string::npos) << c.mode << "\n" << j.out;
    }
}

TEST(CliEndToEndTest, ReadFiveRowsAsCsv) {
    sim::PtyServer meter(quietMeter());
    ASSERT_TRUE(meter.start());
    const auto r = runCli({meter.portPath(), "read", "-n", "5", "--csv"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::istringstream out(r.out);
    std::string line;
    std::getline(out, line);
    EXPECT_EQ(line, "seconds,reading");
    const std::regex row("[0-9]+\\.[0-9]{3},0\\.0123");
    int rows = 0;
    while (std::getline(out, line)) {
        EXPECT_TRUE(std::regex_match(line, row)) << line;
        ++rows;
    }
    EXPECT_EQ(rows, 5);
}

// A read stopped before its count keeps the rows it printed but does not
// pass for a complete one.
TEST(CliEndToEndTest, AReadCutShortBySignalIsAFailure) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int delayReadingMs;  // the meter takes this long over each reading
        std::size_t readingRequests;
        const char* err;
    };
    const Case cases[] = {
        {"the one reading", {"read"}, 1500, 1, "kelvanto-cli: interrupted after 0 of 1 readings\n"},
        {"many", {"read", "-n", "100000"}, 0, 5, "kelvanto-cli: interrupted after [0-9]+ of 100000 readings\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::PtyServer meter(quietMeter());
        ASSERT_TRUE(meter.start());
        if (c.delayReadingMs > 0) meter.delayReplies(MSG_GET_READING, c.delayReadingMs);
        std::vector<std::string> args{meter.portPath()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        CliProcess cli(args);
        ASSERT_TRUE(waitUntil(
            [&] {
                const auto frames = meter.frames();
                return static_cast<std::size_t>(std::count_if(frames.begin(), frames.end(), [](const sim::ReceivedFrame& f) {
                           return f.id == MSG_GET_READING;
                       })) >= c.readingRequests;
            },
            10000));
        cli.signal(SIGINT);
        const auto r = cli.finish();
        EXPECT_EQ(r.signal, SIGINT) << "a shell loop must see how it ended";
        EXPECT_TRUE(std::regex_match(r.err, std::regex(c.err))) << r.err;
    }
}

TEST(CliEndToEndTest, LogEndsCleanlyOnSigtermWithEveryLineComplete) {
    sim::PtyServer meter(quietMeter());
    ASSERT_TRUE(meter.start());
    TempDir dir;
    const std::string path = dir.file("power.txt");
    CliProcess cli({meter.portPath(), "log", path});
    ASSERT_TRUE(waitUntil([&] { return readingLines(readFile(path)) >= 15; }, 10000));
    cli.signal(SIGTERM);
    const auto r = cli.finish();
    EXPECT_EQ(r.signal, SIGTERM) << r.err;
    EXPECT_EQ(r.err, "");

    const std::string text = readFile(path);
    ASSERT_GE(text.size(), 2u);
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");  // the last line is whole
    const auto lines = crlfLines(text);
    ASSERT_GE(lines.size(), 20u);
    EXPECT_EQ(lines[0], "Real Time Acquisiton");
    EXPECT_EQ(lines[1], "Detector Name : KP-30 Thermal");
    EXPECT_EQ(lines[2], "Serial Number : 123456");
    EXPECT_TRUE(std::regex_match(lines[3], std::regex("[A-Z][a-z]+day, [0-9]{2} [A-Z][a-z]+ [0-9]{4} - "
                                                      "[0-9]{2}:[0-9]{2}:[0-9]{2}")))
        << lines[3];
    EXPECT_EQ(lines[4], std::string(50, '-'));
    expectReadingLines({lines.begin() + 5, lines.end()}, "0\\.0123");
    // Readings about ten a second from the start, so the first is early.
    EXPECT_LT(std::atof(lines[5].c_str()), 1.0);
}

TEST(CliEndToEndTest, LogForSomeSecondsEndsByItself) {
    sim::PtyServer meter(quietMeter());
    ASSERT_TRUE(meter.start());
    TempDir dir;
    const auto r = runCli({meter.portPath(), "log", dir.file("a.txt"), "--seconds", "1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_GE(readingLines(readFile(dir.file("a.txt"))), 3);
}

TEST(CliEndToEndTest, SetChangesTheMetersSettings) {
    sim::PtyServer meter(quietMeter());
    ASSERT_TRUE(meter.start());
    struct Case {
        std::vector<std::string> args;
        bool (*check)(const sim::SimSettings&);
    };
    const Case cases[] = {
        {{"range", "100mW"}, [](const sim::SimSettings& s) { return s.scaleIndex == 22 && s.autoscale == 0; }},
        {{"range", "auto"}, [](const sim::SimSettings& s) { return s.autoscale == 1; }},
        {{"wavelength", "532"}, [](const sim::SimSettings& s) { return s.wavelengthNm == 532; }},
        {{"multiplier1", "1.5"}, [](const sim::SimSettings& s) { return s.multiplierE4[0] == 15000 && s.autoscale == 1; }},
        {{"offset2", "0.9mW"},
         [](const sim::SimSettings& s) { return s.offsetMantissa[1] == 900 && s.offsetCode[1] == 18; }},
        {{"offset1", "-0.5mW"},
         [](const sim::SimSettings& s) { return s.offsetMantissa[0] == -500 && s.offsetCode[0] == 18; }},
        {{"analog-output", "on"}, [](const sim::SimSettings& s) { return s.analogOutput == 1; }},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{meter.portPath(), "set"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = runCli(args);
        EXPECT_EQ(r.status, 0) << c.args[0] << ": " << r.err;
        EXPECT_TRUE(c.check(meter.model().settings())) << c.args[0];
    }
    // The multiplier reached the meter and came back in its status.
    const auto s = runCli({meter.portPath(), "status"});
    EXPECT_NE(s.out.find("Multiplier #1: 1.50 \n"), std::string::npos) << s.out;
}

TEST(CliEndToEndTest, SetFailuresSayWhyAndExitNonZero) {
    sim::PtyServer meter(quietMeter());
    ASSERT_TRUE(meter.start());
    meter.model().rejectIds({MSG_SET_HI_RES});
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* err;
    };
    const Case cases[] = {
        {{"set", "range", "3nW"}, 1, "kelvanto-cli: the head does not offer the range 3nW\n"},
        {{"set", "wavelength", "2000"}, 1, "kelvanto-cli: Please enter a wavelength value between 400 and 1100\n"},
        {{"set", "hi-res", "on"}, 1, "kelvanto-cli: the meter refused to set hi-res to on\n"},
        {{"set", "range"}, 2, "kelvanto-cli: set needs a NAME and a VALUE (see kelvanto-cli --help)\n"},
        {{"dance"}, 2, "kelvanto-cli: unknown command dance (see kelvanto-cli --help)\n"},
        {{"read", "-n", "0"}, 2, "kelvanto-cli: -n takes a whole number of readings, 1 or more (see kelvanto-cli --help)\n"},
        {{"read", "-n", "1e300"}, 2,
         "kelvanto-cli: -n takes a whole number of readings, 1 or more (see kelvanto-cli --help)\n"},
        {{"read", "--seconds", "inf"}, 2,
         "kelvanto-cli: --seconds takes a number of seconds above 0, at most 1000000000 (see kelvanto-cli --help)\n"},
        {{"log", "/nonexistent/x.log", "--seconds", "1e300"}, 2,
         "kelvanto-cli: --seconds takes a number of seconds above 0, at most 1000000000 (see kelvanto-cli --help)\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{meter.portPath()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = runCli(args);
        EXPECT_EQ(r.status, c.status) << c.args[0];
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
}

// Output that cannot be delivered is a failure, and a read whose reader went
// away stops instead of polling the meter on for nobody.
TEST(CliEndToEndTest, StdoutThatCannotBeWrittenIsAFailure) {
    sim::PtyServer meter(quietMeter());
    ASSERT_TRUE(meter.start());
    TempDir dir;
    const std::string err = dir.file("err");
    const std::string cli = KELVANTO_CLI_PATH;
    struct Case {
        std::string pipeline;  // the tool's exit status is the pipeline's
        std::string err;  // with pattern, a regular expression
        int status = 1;
        bool pattern = false;
    };
    const Case cases[] = {
        {"'" + cli + "' " + meter.portPath() + " status >/dev/full 2>'" + err + "'",
         "kelvanto-cli: cannot write to standard output: No space left on device\n"},
        {"'" + cli + "' " + meter.portPath() + " read -n 3 >/dev/full 2>'" + err + "'",
         "kelvanto-cli: cannot write to standard output: No space left on device\n"},
        {"'" + cli + "' --help >/dev/full 2>'" + err + "'",
         "kelvanto-cli: cannot write to standard output: No space left on device\n"},
        // timeout: a read that went on would be ended with 124 instead.
        // A reader that went away ends the read quietly, by SIGPIPE, as
        // `head` expects of the programs it reads.
        {"timeout 20 '" + cli + "' " + meter.portPath() + " read --seconds 1000 2>'" + err +
             "' | head -n 1 >/dev/null; exit \\${PIPESTATUS[0]}",
         "", 128 + SIGPIPE},
        // log - to a reader that went away: the same rule, whatever the
        // format of its lines.
        {"timeout 20 '" + cli + "' " + meter.portPath() + " log - 2>'" + err +
             "' | head -n 6 >/dev/null; exit \\${PIPESTATUS[0]}",
         "", 128 + SIGPIPE},
        {"timeout 20 '" + cli + "' " + meter.portPath() + " log - --format csv 2>'" + err +
             "' | head -n 2 >/dev/null; exit \\${PIPESTATUS[0]}",
         "", 128 + SIGPIPE},
        // log's lines wait for an output that fails, as for a file; what
        // never got out by the end is counted, and the run failed.
        {"'" + cli + "' " + meter.portPath() + " log - --seconds 2 >/dev/full 2>'" + err + "'",
         "kelvanto-cli: cannot append to standard output: No space left on device; lines wait until it works "
         "again\nkelvanto-cli: [0-9]+ lines were not written to standard output\n",
         1, true},
        // An output that never works is told once: rows dropped by the
        // queue, whose format has no gap line, are no write that works.
        {"'" + cli + "' " + meter.portPath() +
             " log - --format csv --reconnect --queue 5 --seconds 3 >/dev/full 2>'" + err + "'",
         "kelvanto-cli: cannot append to standard output: No space left on device; lines wait until it works "
         "again\nkelvanto-cli: standard output cannot keep up; the oldest lines are dropped\n"
         "kelvanto-cli: [0-9]+ lines were not written to standard output\n",
         1, true},
    };
    for (const Case& c : cases) {
        const std::string command = "bash -c \"" + c.pipeline + "\"";
        const int ws = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(ws)) << c.pipeline;
        EXPECT_EQ(WEXITSTATUS(ws), c.status) << c.pipeline;
        if (c.pattern) {
            EXPECT_TRUE(std::regex_match(readFile(err), std::regex(c.err))) << readFile(err) << c.pipeline;
        } else {
            EXPECT_EQ(readFile(err), c.err) << c.pipeline;
        }
    }
}

TEST(CliEndToEndTest, PortFailuresGiveOneClearLine) {
    TempDir dir;
    // A port nobody but its owner may open.
    const std::string locked = dir.file("ttyLOCKED");
    { std::ofstream(locked) << ""; }
    ::chmod(locked.c_str(), 0600);
    ::chmod(dir.file("").c_str(), 0755);
    constexpr int kNobody = 65534;

    const auto missing = runCli({"/dev/kelvanto-missing", "status"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "kelvanto-cli: cannot open /dev/kelvanto-missing: No such file or directory\n");

    // The checkout may live where only its owner may enter: nobody runs a
    // copy of the tool from the temporary folder instead.
    const std::string tool = dir.file("kelvanto-cli");
    ASSERT_EQ(std::system(("cp '" + std::string(KELVANTO_CLI_PATH) + "' '" + tool + "'").c_str()), 0);
    ::chmod(tool.c_str(), 0755);
    const auto denied = runCli({locked, "status"}, ::getuid() == 0 ? kNobody : -1, tool);
    if (::getuid() != 0 && ::access(locked.c_str(), R_OK | W_OK) == 0) {
        // Our own file: the port opens, and a file is no meter.
        EXPECT_EQ(denied.status, 1);
    } else {
        EXPECT_EQ(denied.status, 1);
        EXPECT_TRUE(std::regex_match(denied.err,
                                     std::regex("kelvanto-cli: cannot open .*ttyLOCKED: Permission denied\\. "
                                                ".*ttyLOCKED belongs to [^:]+:[^ ]+ with mode 0600: ask an "
                                                "administrator to give your user access to it, for example by a udev "
                                                "rule that gives it a group you are in\\.\n")))
            << denied.err;
    }
}

TEST(CliEndToEndTest, SilentPortIsNoMeter) {
    // A line with nobody answering on the other side.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string slave = ::ptsname(master);
    const auto r = runCli({slave, "status"});
    ::close(master);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kelvanto-cli: no meter answers on " + slave + " (nothing within 2 s)\n");
    EXPECT_EQ(r.out, "");
}

TEST(CliEndToEndTest, LogWithoutReconnectStopsWhenUnplugged) {
    sim::PtyServer meter(quietMeter());
    ASSERT_TRUE(meter.start());
    TempDir dir;
    CliProcess cli({meter.portPath(), "log", dir.file("a.txt")});
    ASSERT_TRUE(waitUntil([&] { return readingLines(readFile(dir.file("a.txt"))) >= 3; }, 10000));
    meter.unplug();
    const auto r = cli.finish();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("went away ("), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("(5)"), std::string::npos) << r.err;
}

TEST(CliEndToEndTest, ReconnectKeepsLoggingAcrossAnUnplugAndMarksTheGap) {
    TempDir dir;
    const std::string port = dir.file("ttyKV0");  // the adapter's stable name
    const std::string path = dir.file("overnight.txt");
    auto first = std::make_unique<sim::PtyServer>(quietMeter());
    ASSERT_TRUE(first->start());
    pointLink(port, first->portPath());

    CliProcess cli({port, "log", path, "--reconnect"});
    ASSERT_TRUE(waitUntil([&] { return readingLines(readFile(path)) >= 5; }, 10000));
    first->unplug();
    // The adapter's name goes with it, as udev removes it; the pseudo-
    // terminal's own number may soon belong to another line.
    ::unlink(port.c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    first.reset();  // the adapter is gone for a while
    const int before = readingLines(readFile(path));

    sim::PtyServer second(quietMeter());
    ASSERT_TRUE(second.start());
    pointLink(port, second.portPath());
    ASSERT_TRUE(waitUntil([&] { return readingLines(readFile(path)) >= before + 5; }, 10000));
    cli.signal(SIGTERM);
    const auto r = cli.finish();
    EXPECT_EQ(r.signal, SIGTERM) << r.err;

    const auto lines = crlfLines(readFile(path));
    std::vector<std::string> readings;
    int gaps = 0;
    double lost = 0, back = 0;
    for (std::size_t i = 5; i < lines.size(); ++i) {
        if (lines[i].rfind("# ", 0) == 0) {
            ++gaps;
            std::smatch m;
            ASSERT_TRUE(std::regex_match(lines[i], m,
                                         std::regex("# no readings from ([0-9.]+) to ([0-9.]+): " + port +
                                                    " was disconnected")))
                << lines[i];
            lost = std::atof(m[1].str().c_str());
            back = std::atof(m[2].str().c_str());
            EXPECT_EQ(readings.size(), static_cast<std::size_t>(before)) << "the gap comes where the readings stop";
            continue;
        }
        readings.push_back(lines[i]);
    }
    EXPECT_EQ(gaps, 1);
    EXPECT_GE(back - lost, 0.5);
    // One time line across the gap.
    expectReadingLines(readings, "0\\.0123");
    EXPECT_GT(readings.size(), static_cast<std::size_t>(before));
    EXPECT_NE(r.err.find("is back"), std::string::npos) << r.err;
}

TEST(CliEndToEndTest, AMeterRefusingTheStatusIsAFailure) {
    sim::PtyServer meter(quietMeter());
    ASSERT_TRUE(meter.start());
    meter.model().rejectIds({MSG_GET_STATUS});
    const auto r = runCli({meter.portPath(), "status"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kelvanto-cli: the meter on " + meter.portPath() + " refused the status request\n");
    EXPECT_EQ(r.out, "");
}

TEST(CliEndToEndTest, ARefusedTransferLeavesTheFileAlone) {
    sim::PtyServer meter(quietMeter());
    ASSERT_TRUE(meter.start());
    meter.model().rejectIds({MSG_FILE_TRANSFER});
    TempDir dir;
    const std::string path = dir.file("memory.txt");
    { std::ofstream(path, std::ios::binary) << "earlier\r\n"; }
    const auto r = runCli({meter.portPath(), "transfer", path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kelvanto-cli: the meter refused the transfer\n");  // and no progress line on a pipe
    EXPECT_EQ(readFile(path), "earlier\r\n");
    // A file the command created to check it can be written is not left
    // behind empty.
    const std::string fresh = dir.file("fresh.txt");
    const auto again = runCli({meter.portPath(), "transfer", fresh});
    EXPECT_EQ(again.status, 1);
    struct stat st {};
    EXPECT_NE(::stat(fresh.c_str(), &st), 0) << "an empty file was left behind";
}

TEST(CliEndToEndTest, TransferWritesTheWindowsFileAndASecondOneAppends) {
    sim::PtyServer meter(quietMeter());
    ASSERT_TRUE(meter.start());
    const sim::TransferDataset d = sim::mixedDataset(20000);
    meter.model().setTransferDataset(d);
    const std::string expected = windowTransferText(d);
    ASSERT_GT(expected.size(), 20000u);
    TempDir dir;
    const std::string path = dir.file("memory.dat");

    const auto first = runCli({meter.portPath(), "transfer", path});
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.err, "");  // no progress line on a pipe
    EXPECT_EQ(first.out, "");
    EXPECT_TRUE(readFile(path) == expected) << "the file differs from the window's";

    const auto second = runCli({meter.portPath(), "transfer", path});
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.err, "");
    EXPECT_TRUE(readFile(path) == expected + expected) << "the second transfer does not follow the first";
}

TEST(CliEndToEndTest, ATransferThatFailsSaysWhatTheWindowWouldShow) {
    sim::PtyServer meter(quietMeter());
    ASSERT_TRUE(meter.start());
    const sim::TransferDataset d = sim::mixedDataset(2000);
    meter.model().setTransferDataset(d);
    const std::string full = windowTransferText(d);
    const sim::TransferPlan plan = sim::makeTransferPlan(d);
    const uint64_t announced = plan.prefix.size() - 4 + plan.recordBytes;
    TempDir dir;
    struct Case {
        const char* name;
        std::string path;
        int64_t stopAfter;  // reply bytes the meter sends, -1: all
        std::string err;
    };
    const uint64_t arrived = plan.prefix.size() - 4 + 100;
    const Case cases[] = {
        {"the meter stops sending", dir.file("short.dat"), static_cast<int64_t>(plan.prefix.size() + 100),
         "kelvanto-cli: The transfer ended early: " + std::to_string(arrived) + " of " + std::to_string(announced) +
             " bytes arrived. The file keeps what was received.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        meter.setTransferFaults(c.stopAfter, -1);
        const auto r = runCli({meter.portPath(), "transfer", c.path});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        const std::string kept = readFile(c.path);
        EXPECT_EQ(full.compare(0, kept.size(), kept), 0) << "what was kept is not the start of the whole file";
    }
}

// A file that cannot be appended to is refused before the port is even
// opened: the meter is asked for nothing.
TEST(CliEndToEndTest, ATransferFileThatCannotBeWrittenIsRefusedBeforeAnyRequest) {
    sim::PtyServer meter(quietMeter());
    ASSERT_TRUE(meter.start());
    TempDir dir;
    ::mkdir(dir.file("folder").c_str(), 0755);
    struct Case {
        std::string path;
        const char* reason;
    };
    const Case cases[] = {
        {dir.file("no/such/folder.dat"), "No such file or directory"},
        {dir.file("folder"), "Is a directory"},
        // A name the user typed is told as typed, not read as the meter's
        // Windows-1252.
        {dir.file("n\xc3\xb6/\xd0\x98\xd0\xb7\xd0\xbc \xe6\xb8\xac\xe5\xae\x9a.txt"), "No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const auto r = runCli({meter.portPath(), "transfer", c.path});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "kelvanto-cli: cannot write " + c.path + ": " + c.reason + "\n");
        EXPECT_TRUE(meter.frames().empty()) << "the meter was asked for something";
    }
}

// What the meter's stream announces decides: a count below zero is a fault
// of its data; a stream that delivered every announced byte is whole even
// when its last record runs past the announced end.
TEST(CliEndToEndTest, TransferJudgesTheStreamByWhatItAnnounced) {
    const std::string header = std::string("Saved by the meter\r\n") + std::string(TransferDecoder::kHyphens, '-') + "\r\n";
    struct Case {
        const char* name;
        int32_t recordBytes;
        int status;
        std::string err, file;
    };
    const Case cases[] = {
        {"a negative count", -20, 1,
         "kelvanto-cli: The meter's data is faulty: it announced -20 bytes of records. Only the header text was "
         "written.\n",
         header},
        // 28 bytes: the second 16-byte record starts at 16, before the end
        // cut to whole records (24), and runs past 28.
        {"a last record past the end", 28, 0, "", header + "1.5\r\n"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::PtyServer meter(quietMeter());
        ASSERT_TRUE(meter.start());
        sim::TransferDataset d;
        d.headerText = "Saved by the meter\n";
        d.records = sim::transferRecord(0, {1.5});
        d.recordBytes = c.recordBytes;
        meter.model().setTransferDataset(d);
        const std::string path = dir.file(std::string(c.name) + ".dat");
        const auto r = runCli({meter.portPath(), "transfer", path});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(readFile(path), c.file);
    }
}

// The meter goes on sending its memory after the tool was stopped: the tool
// reads the rest before it lets the port go, so the next command is
// answered in step.
TEST(CliEndToEndTest, AfterAnInterruptedTransferTheNextCommandIsAnsweredInStep) {
    const sim::TransferDataset d = sim::mixedDataset(40000);  // about 3.5 s at the meter's pace
    sim::PtyServer meter(quietMeter());
    ASSERT_TRUE(meter.start());
    meter.model().setTransferDataset(d);
    meter.setTransferPaced(true);
    TempDir dir;
    const std::string path = dir.file("memory.dat");
    CliProcess cli({meter.portPath(), "transfer", path});
    ASSERT_TRUE(waitUntil([&] { return meter.transferBytesSent() >= 5000; }, 10000));
    cli.signal(SIGINT);
    const auto r = cli.finish();
    EXPECT_EQ(r.signal, SIGINT) << r.err;
    EXPECT_TRUE(std::regex_search(r.err, std::regex("^kelvanto-cli: the transfer was interrupted after [0-9]+ of "
                                                    "[0-9]+ bytes; " + path + " keeps what arrived before\n")))
        << r.err;
    const auto status = runCli({meter.portPath(), "status"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(status.out.rfind("Detector Name : KP-30 Thermal\n", 0), 0u) << status.out;
}

TEST(CliEndToEndTest, AStopSignalDuringATransferEndsItKeepingWhatArrived) {
    // Over a minute at the meter's own pace: only the signal can end it
    // before finish() gives up on the program.
    const sim::TransferDataset d = sim::mixedDataset(1000000);
    const std::string full = windowTransferText(d);
    const sim::TransferPlan plan = sim::makeTransferPlan(d);
    const uint64_t announcedBytes = plan.prefix.size() - 4 + plan.recordBytes;
    TempDir dir;
    for (const int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
        // A meter of its own: the simulated one goes on sending a stream
        // nobody reads any more.
        sim::PtyServer meter(quietMeter());
        ASSERT_TRUE(meter.start());
        meter.model().setTransferDataset(d);
        meter.setTransferPaced(true);
        const std::string path = dir.file(sig == SIGTERM ? "term.dat" : "int.dat");
        CliProcess cli({meter.portPath(), "transfer", path});
        ASSERT_TRUE(waitUntil([&] { return meter.transferBytesSent() >= 20000; }, 10000));
        cli.signal(sig);
        // The tool now reads what the meter still sends; a second request
        // to stop leaves that at once.
        const uint64_t atStop = meter.transferBytesSent();
        ASSERT_TRUE(waitUntil([&] { return meter.transferBytesSent() >= atStop + 8000; }, 10000));
        cli.signal(sig);
        const auto r = cli.finish();
        EXPECT_EQ(r.signal, sig) << r.err;
        EXPECT_TRUE(std::regex_match(r.err, std::regex("kelvanto-cli: the transfer was interrupted after [0-9]+ of " +
                                                       std::to_string(announcedBytes) + " bytes; " + path +
                                                       " keeps what arrived before\n"
                                                       "(kelvanto-cli: reading the rest of the meter's memory "
                                                       "\\([0-9]+ bytes\\), so that the meter is in step for the "
                                                       "next command; stop again to leave now\n)?")))
            << r.err;
        const std::string kept = readFile(path);
        ASSERT_GT(kept.size(), 0u);
        EXPECT_LT(kept.size(), full.size());
        EXPECT_EQ(full.compare(0, kept.size(), kept), 0) << "what was kept is not the start of the whole file";
        EXPECT_EQ(kept.substr(kept.size() - 2), "\r\n");  // whole lines only
    }
}

TEST(CliEndToEndTest, HelpAndVersionNeedNoPort) {
    const auto help = runCli({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: kelvanto-cli PORT COMMAND", 0), 0u) << help.out;
    EXPECT_NE(help.out.find("  set NAME VALUE"), std::string::npos);
    EXPECT_NE(help.out.find("range 30mW"), std::string::npos);
    const auto version = runCli({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(std::regex_match(version.out, std::regex("kelvanto-cli [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << version.out;
    EXPECT_EQ(version.err, "");
}

// However the stream stops before its end, the transfer fails with one line
// saying how far it got, and the file keeps a prefix of the whole.
TEST(CliEndToEndTest, ATransferCutShortIsAFailureWithItsByteCount) {
    const sim::TransferDataset d = sim::mixedDataset(100000);
    const std::string full = windowTransferText(d);
    const sim::TransferPlan plan = sim::makeTransferPlan(d);
    const std::string announced = std::to_string(plan.prefix.size() - 4 + plan.recordBytes);
    TempDir dir;
    struct Case {
        const char* name;
        const char* file;
        int64_t stopAfter, unplugAfter;
    };
    const Case cases[] = {
        {"the adapter is unplugged", "unplugged.dat", -1, 30000},
        {"the meter stops sending", "stopped.dat", 30000, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::PtyServer meter(quietMeter());
        ASSERT_TRUE(meter.start());
        meter.model().setTransferDataset(d);
        meter.setTransferFaults(c.stopAfter, c.unplugAfter);
        const std::string path = dir.file(c.file);
        const auto r = runCli({meter.portPath(), "transfer", path});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(std::regex_match(r.err, std::regex("kelvanto-cli: The transfer ended early: [0-9]+ of " + announced +
                                                       " bytes arrived[^\n]*\\. The file keeps what was received\\.\n")))
            << r.err;
        const std::string kept = readFile(path);
        EXPECT_GT(kept.size(), 0u);
        EXPECT_LT(kept.size(), full.size());
        EXPECT_EQ(full.compare(0, kept.size(), kept), 0) << "what was kept is not the start of the whole file";
    }
}

namespace {

struct LogLines {
    std::vector<std::string> readings;
    std::vector<std::string> gaps;
    std::size_t readingsBeforeFirstGap = 0;
};

LogLines logLines(const std::string& path) {
    LogLines l;
    const auto lines = crlfLines(readFile(path));
    for (std::size_t i = 5; i < lines.size(); ++i) {
        if (lines[i].rfind("# ", 0) == 0) {
            if (l.gaps.empty()) l.readingsBeforeFirstGap = l.readings.size();
            l.gaps.push_back(lines[i]);
        } else {
            l.readings.push_back(lines[i]);
        }
    }
    return l;
}

int countOf(const std::string& text, const std::string& part) {
    int n = 0;
    for (std::size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
    return n;
}

}  // namespace

// A meter that stops answering while plugged in (frozen) is told once, and
// the hole is marked with a gap line before the readings go on.
TEST(CliEndToEndTest, AFrozenMeterInLogIsToldAndMarkedByAGapLine) {
    clitest::SimProcess meter({"--noise", "0"});
    ASSERT_FALSE(meter.portPath().empty());
    TempDir dir;
    const std::string path = dir.file("frozen.txt");
    CliProcess cli({meter.portPath(), "log", path, "--reconnect"});
    ASSERT_TRUE(waitUntil([&] { return readingLines(readFile(path)) >= 5; }, 10000));
    meter.freeze();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const int before = readingLines(readFile(path));
    meter.thaw();
    ASSERT_TRUE(waitUntil([&] { return readingLines(readFile(path)) >= before + 5; }, 10000));
    cli.signal(SIGTERM);
    const auto r = cli.finish();
    EXPECT_EQ(r.signal, SIGTERM) << r.err;
    EXPECT_EQ(countOf(r.err, "the meter on " + meter.portPath() + " does not answer; waiting for it\n"), 1) << r.err;
    EXPECT_EQ(countOf(r.err, "the meter on " + meter.portPath() + " answers again\n"), 1) << r.err;

    const LogLines l = logLines(path);
    ASSERT_EQ(l.gaps.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l.gaps[0], m,
                                 std::regex("# no readings from ([0-9.]+) to ([0-9.]+): the meter on " +
                                            meter.portPath() + " did not answer")))
        << l.gaps[0];
    const double from = std::atof(m[1].str().c_str()), to = std::atof(m[2].str().c_str());
    EXPECT_GE(to - from, 2.5);
    // The gap runs from the last reading before it to the first after it.
    ASSERT_GT(l.readingsBeforeFirstGap, 0u);
    ASSERT_LT(l.readingsBeforeFirstGap, l.readings.size());
    EXPECT_EQ(std::atof(l.readings[l.readingsBeforeFirstGap - 1].c_str()), from);
    EXPECT_EQ(std::atof(l.readings[l.readingsBeforeFirstGap].c_str()), to);
    expectReadingLines(l.readings, "0\\.0123");
}

// Without --reconnect, a meter silent past the limit ends the log as a
// failure, keeping every line written and marking where readings stopped.
TEST(CliEndToEndTest, AMeterFrozenPastTheLimitEndsLogWithoutReconnect) {
    clitest::SimProcess meter({"--noise", "0"});
    ASSERT_FALSE(meter.portPath().empty());
    TempDir dir;
    const std::string path = dir.file("stopped.txt");
    CliProcess cli({meter.portPath(), "log", path});
    ASSERT_TRUE(waitUntil([&] { return readingLines(readFile(path)) >= 5; }, 10000));
    meter.freeze();
    const auto r = cli.finish(40000);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kelvanto-cli: the meter on " + meter.portPath() +
                         " does not answer; waiting for it for up to 10 s\n"
                         "kelvanto-cli: the meter on " + meter.portPath() + " has not answered for 10 s\n");
    const std::string text = readFile(path);
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    const LogLines l = logLines(path);
    EXPECT_GE(l.readings.size(), 5u);
    ASSERT_EQ(l.gaps.size(), 1u);
    EXPECT_EQ(l.readingsBeforeFirstGap, l.readings.size()) << "the last line marks where readings stopped";
    expectReadingLines(l.readings, "0\\.0123");
}

// One owner per port: run as root here, which TIOCEXCL alone lets through.
TEST(CliEndToEndTest, ASecondProgramOnALockedPortIsRefused) {
    sim::PtyServer meter(quietMeter());
    ASSERT_TRUE(meter.start());
    TempDir dir;
    const std::string path = dir.file("owner.txt");
    CliProcess owner({meter.portPath(), "log", path});
    ASSERT_TRUE(waitUntil([&] { return readingLines(readFile(path)) >= 3; }, 10000));
    const auto second = runCli({meter.portPath(), "status"});
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "kelvanto-cli: " + meter.portPath() + " is in use by another program\n");
    EXPECT_EQ(second.out, "");
    // The owner's log went on undisturbed.
    const int before = readingLines(readFile(path));
    ASSERT_TRUE(waitUntil([&] { return readingLines(readFile(path)) >= before + 3; }, 10000));
    owner.signal(SIGTERM);
    const auto r = owner.finish();
    EXPECT_EQ(r.signal, SIGTERM) << r.err;
    expectReadingLines(logLines(path).readings, "0\\.0123");
    // Its end released the port.
    EXPECT_EQ(runCli({meter.portPath(), "status"}).status, 0);
}

// Every stop signal ends log cleanly, and the process ends by that signal.
TEST(CliEndToEndTest, EachStopSignalEndsLogCleanlyAndByThatSignal) {
    sim::PtyServer meter(quietMeter());
    ASSERT_TRUE(meter.start());
    TempDir dir;
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        const std::string path = dir.file("signal" + std::to_string(sig) + ".txt");
        CliProcess cli({meter.portPath(), "log", path});
        ASSERT_TRUE(waitUntil([&] { return readingLines(readFile(path)) >= 5; }, 10000));
        cli.signal(sig);
        const auto r = cli.finish();
        EXPECT_EQ(r.signal, sig) << r.err;
        EXPECT_EQ(r.status, -1);
        EXPECT_EQ(r.err, "");
        const std::string text = readFile(path);
        EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
        EXPECT_TRUE(logLines(path).gaps.empty());
        expectReadingLines(logLines(path).readings, "0\\.0123");
        // The port is free for the next program at once.
        EXPECT_EQ(runCli({meter.portPath(), "status"}).status, 0);
    }
}

// set's arguments are judged before any port is opened: no meter needed.
TEST(CliEndToEndTest, SetArgumentErrorsExitTwoWithNoPort) {
    struct Case {
        std::vector<std::string> args;
        const char* err;
    };
    const Case cases[] = {
        {{"colour", "red"}, "unknown setting \"colour\""},
        {{"multiplier1", "abc"}, "multiplier1: \"abc\" is not a number"},
        {{"wavelength", "5x"}, "\"5x\" is not a wavelength in nm"},
        {{"range", "30mV"}, "\"30mV\" is not a range (such as 30mW, 3uJ or auto)"},
        {{"offset1", "0.9mV"}, "offset1: \"0.9mV\" is not an offset in W or J (such as 0.9mW)"},
        {{"multiplier2", "300000"}, "multiplier2 300000 is more than the meter can take (at most 214748.3647)"},
        {{"wavelength", "1e12"}, "wavelength 1e12 is more than the meter can take"},
        {{"hi-res", "maybe"}, "hi-res takes on or off"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        std::vector<std::string> args{"/dev/kelvanto-missing", "set"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = runCli(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "kelvanto-cli: " + std::string(c.err) + " (see kelvanto-cli --help)\n");
    }
}

// A value the meter takes only in part is sent, and the tool says what went.
TEST(CliEndToEndTest, SetSaysWhatWasSentWhenTheMeterTruncates) {
    sim::PtyServer meter(quietMeter());
    ASSERT_TRUE(meter.start());
    struct Case {
        std::vector<std::string> args;
        std::string err;
        bool (*check)(const sim::SimSettings&);
    };
    const Case cases[] = {
        {{"wavelength", "532.9"}, "kelvanto-cli: wavelength 532.9 sent as 532 nm (the meter takes whole nanometres)\n",
         [](const sim::SimSettings& s) { return s.wavelengthNm == 532; }},
        {{"multiplier1", "1.23456"}, "kelvanto-cli: multiplier1 1.23456 sent as 1.2345 (the meter takes four decimals)\n",
         [](const sim::SimSettings& s) { return s.multiplierE4[0] == 12345; }},
        {{"multiplier1", "2.5"}, "", [](const sim::SimSettings& s) { return s.multiplierE4[0] == 25000; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        std::vector<std::string> args{meter.portPath(), "set"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = runCli(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(c.check(meter.model().settings()));
    }
}
