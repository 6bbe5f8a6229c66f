// kelvanto-cli's meter commands and its output for other tools, run as a
// user runs them against the simulated meter on a pseudo-terminal, with the
// bytes each command puts on the wire.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <unistd.h>
#include <sys/wait.h>
#include <csignal>
#include <thread>

#include "link/messages.h"
#include "sim/pty_server.h"
#include "tests/cli/cli_process.h"
#include "tests/cli/row_readers.h"

using namespace kelvanto;
using namespace kelvanto::clitest;

namespace {

// Options for a simulated meter with a given head. The head decides which commands apply, and the
// signal stays at the simulator's default, which the power-head tests below expect to read as
// 0.0123 W on the 30mW range.
sim::SimOptions meterWith(sim::SimHead head = sim::SimHead::Power) {
    sim::SimOptions o;
    o.head = head;
    o.noise = 0.0;  // every reading is the signal
    return o;
}

// Wall-clock time rather than a steady clock, because it is compared with the timestamps that
// another process writes into its rows. Both bounds are cut to whole milliseconds, the resolution
// the rows are compared in.
int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A request as it goes on the wire: id, value, six params and the frame
// length (the clock's 34-byte frame carries that word too), little-endian,
// cut to the frame length.
std::vector<uint8_t> frame(uint16_t id, int32_t value, std::vector<int32_t> params, std::size_t length) {
    // The id goes first as two bytes, low byte first; the eight 4-byte words after it bring a full
    // frame to 2 + 8 * 4 = 34 bytes.
    std::vector<uint8_t> b{static_cast<uint8_t>(id & 0xFF), static_cast<uint8_t>(id >> 8)};
    // Params left out become zero, so callers write only those that matter. This must come before
    // the value goes in front, as the resize counts params alone.
    params.resize(6, 0);
    params.insert(params.begin(), value);
    params.push_back(static_cast<int32_t>(length));
    // Each word is sent low byte first: the year 2024 is 0x07E8 and gives E8 07 00 00. The cast to
    // unsigned keeps sign bits out of the shift when a value is negative.
    for (int32_t w : params)
        for (int k = 0; k < 4; ++k) b.push_back(static_cast<uint8_t>(static_cast<uint32_t>(w) >> (8 * k)));
    // The cut decides what a request carries: 2 bytes leave the id alone, 6 the id and value, 30
    // also the six params, and only 34 reach the length word. A 4-byte frame holds just the low
    // half of the value.
    b.resize(length, 0);
    return b;
}

// The frames of everything but the poll cycle's readings and statistics,
// after the session's start (its status request).
std::vector<std::vector<uint8_t>> commandFrames(const sim::PtyServer& meter) {
    // The order of the meter's list is kept, so comparing the result with an expected list checks
    // the sequence of commands as well as their bytes. Status requests are dropped wherever they
    // stand, not only at the start.
    std::vector<std::vector<uint8_t>> out;
    for (const auto& f : meter.frames())
        if (f.id != MSG_GET_READING && f.id != MSG_GET_STATISTICS && f.id != MSG_GET_STATUS) out.push_back(f.bytes);
    return out;
}

// Counts frames of one id, including the polls that commandFrames leaves out.
std::size_t framesOf(const sim::PtyServer& meter, uint16_t id) {
    std::size_t n = 0;
    for (const auto& f : meter.frames()) n += f.id == id;
    return n;
}

// What every format's row holds, checked the same way for each.
struct Row {
    // Milliseconds since the Unix epoch, whatever text form the format gave the time.
    int64_t utcMs;
    // Elapsed time within the run; it must grow strictly from row to row.
    double seconds;
    double value;
    std::string unit, range;
    long counter;
};

// The ASSERT in this helper leaves only the helper: with a wrong count the rows are not looked at,
// the test is marked failed, and the caller goes on with its next format.
void expectRows(const std::vector<Row>& rows, std::size_t count, int64_t before, int64_t after) {
    ASSERT_EQ(rows.size(), count);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        EXPECT_GE(r.utcMs, before);
        EXPECT_LE(r.utcMs, after);
        // The meter has no noise, so the tolerance only has to cover rounding in the printed text.
        EXPECT_NEAR(r.value, 0.0123, 1e-6);
        EXPECT_EQ(r.unit, "W");
        EXPECT_EQ(r.range, "30mW");
        // Numbering starts at 1 and has no gaps here because the meter refuses nothing in these
        // runs; a refused reading would shift every later row.
        EXPECT_EQ(r.counter, static_cast<long>(i + 1));
        // The first row has nothing to be compared with. Wall-clock stamps may be equal in
        // neighbouring rows, while the elapsed seconds may not.
        if (i > 0) {
            EXPECT_GT(r.seconds, rows[i - 1].seconds);
            EXPECT_GE(r.utcMs, rows[i - 1].utcMs);
        }
    }
}

}  // namespace

// One meter serves three runs in turn, and every run must number its rows from 1 again, so the
// counter belongs to the run and not to the meter. Each block takes its own time bounds around its
// run.
TEST(CliFormatTest, ReadRowsParseBackInEveryFormat) {
    sim::PtyServer meter(meterWith());
    ASSERT_TRUE(meter.start());
    const std::string port = meter.portPath();

    // CSV: a header, then six columns a spreadsheet takes as they are.
    {
        const int64_t before = nowMs();
        // The count is joined to its option here and stands apart from it in the JSON run, so both
        // spellings are covered.
        const auto r = runCli({port, "read", "-n3", "--format", "csv"});
        const int64_t after = nowMs();
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<std::string> ls = lines(r.out);
        ASSERT_FALSE(ls.empty());
        EXPECT_EQ(ls[0], "time,seconds,value,unit,range,counter");
        std::vector<Row> rows;
        // Row 0 is the header. No field of these rows contains a comma, so a plain split gives the
        // columns, and the size check must stay ahead of the indexing below it.
        for (std::size_t i = 1; i < ls.size(); ++i) {
            const std::vector<std::string> c = splitOn(ls[i], ',');
            ASSERT_EQ(c.size(), 6u) << ls[i];
            rows.push_back({parseRfc3339Ms(c[0]), std::atof(c[1].c_str()), std::atof(c[2].c_str()), c[3], c[4],
                            std::atol(c[5].c_str())});
        }
        expectRows(rows, 3, before, after);
    }
    // JSON: one object per line, with the port and the head's serial number.
    {
        const int64_t before = nowMs();
        const auto r = runCli({port, "read", "-n", "2", "--format", "json"});
        const int64_t after = nowMs();
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<Row> rows;
        for (const std::string& l : lines(r.out)) {
            // A new map for each line, so a key missing from one object cannot be filled by the
            // line before it.
            std::map<std::string, std::string> o;
            ASSERT_TRUE(parseFlatJson(l, o)) << l;
            EXPECT_EQ(o["port"], port);
            EXPECT_EQ(o["serial"], "123456");
            rows.push_back({parseRfc3339Ms(o["time"]), std::atof(o["seconds"].c_str()), std::atof(o["value"].c_str()),
                            o["unit"], o["range"], std::atol(o["counter"].c_str())});
        }
        expectRows(rows, 2, before, after);
    }
    // Line protocol: measurement, tags, typed fields, nanoseconds.
    {
        const int64_t before = nowMs();
        const auto r = runCli({port, "read", "-n2", "--format", "influx"});
        const int64_t after = nowMs();
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<Row> rows;
        for (const std::string& l : lines(r.out)) {
            InfluxPoint p;
            ASSERT_TRUE(parseInflux(l, p)) << l;
            EXPECT_EQ(p.measurement, "kelvanto");
            EXPECT_EQ(p.tags, (std::map<std::string, std::string>{
                                  {"head", "KP-30 Thermal"}, {"port", port}, {"serial", "123456"}}));
            // The stamp is written in nanoseconds but holds whole milliseconds, so the division by
            // 1000000 below loses nothing.
            EXPECT_EQ(p.timestampNs % 1000000, 0);
            const std::string counter = p.fields["counter"];
            ASSERT_EQ(counter.back(), 'i') << l;  // an integer field
            // The conversion to a number stops at the trailing i, so a counter field of 2i is read
            // as 2.
            rows.push_back({p.timestampNs / 1000000, std::atof(p.fields["seconds"].c_str()),
                            std::atof(p.fields["value"].c_str()), p.fields["unit"], p.fields["range"],
                            std::atol(counter.c_str())});
        }
        expectRows(rows, 2, before, after);
    }
}

// The counter numbers the reading requests sent, so readings the meter
// refused leave a step in it, and so does nothing else.
TEST(CliFormatTest, TheCounterStepsOverRefusedReadings) {
    sim::PtyServer meter(meterWith());
    ASSERT_TRUE(meter.start());
    // Counts every reading request that reached the meter, refused or not, which is the same thing
    // the counter in the rows is meant to number.
    auto readingRequests = [&] {
        std::size_t n = 0;
        for (const auto& f : meter.frames()) n += f.id == MSG_GET_READING;
        return n;
    };
    // runCli returns only once the command has ended, so the meter's behaviour has to be changed
    // from a second thread while the command is still reading.
    std::thread refuser([&] {
        // One deadline covers both waits. If the command never polls, the thread still ends and
        // the join below returns.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (readingRequests() < 3 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // Refusal begins after at least three requests and is lifted once at least five have been
        // seen, so the refused readings form a single stretch in the middle of the run.
        meter.model().rejectIds({MSG_GET_READING});
        while (readingRequests() < 5 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        meter.model().rejectIds({});
    });
    const auto r = runCli({meter.portPath(), "read", "-n", "6", "--format", "csv"});
    // The join comes before any ASSERT: a failed ASSERT returns from the test, and destroying a
    // thread that is still joinable terminates the whole program.
    refuser.join();
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> ls = lines(r.out);
    // The header and six rows: -n counts the readings delivered, so refused ones do not use it up.
    ASSERT_EQ(ls.size(), 7u) << r.out;
    std::vector<long> counters;
    for (std::size_t i = 1; i < ls.size(); ++i) counters.push_back(std::atol(splitOn(ls[i], ',')[5].c_str()));
    int steps = 0;
    for (std::size_t i = 1; i < counters.size(); ++i) {
        EXPECT_GT(counters[i], counters[i - 1]) << r.out;
        // Counts the places where a number is skipped, not how many were skipped: 1, 2, 3, 6, 7, 8
        // has one step, from 3 to 6.
        steps += counters[i] > counters[i - 1] + 1;
    }
    // One stretch of refusals must give exactly one gap; a second would mean that something other
    // than a refusal moved the counter.
    EXPECT_EQ(steps, 1) << r.out;
    // Every request sent is numbered: the last row's number counts the
    // refused ones too.
    EXPECT_GE(counters.back(), 7) << r.out;
}

TEST(CliFormatTest, ReadingsShownInDbmCarryTheDbmFigure) {
    sim::SimOptions o = meterWith(sim::SimHead::Photodiode);
    o.signal = 0.001;  // 0 dBm
    sim::PtyServer meter(o);
    ASSERT_TRUE(meter.start());
    // Setting the unit and reading are two separate processes, so the choice has to outlast the
    // first one.
    ASSERT_EQ(runCli({meter.portPath(), "set", "power-unit", "dBm"}).status, 0);
    const auto r = runCli({meter.portPath(), "read", "--format", "json"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::string> row;
    ASSERT_TRUE(parseFlatJson(lines(r.out).at(0), row)) << r.out;
    EXPECT_EQ(row["unit"], "dBm");
    // The figure is 10 * log10(P / 1 mW), which is 0 for 0.001 W. A tolerance of 0.01 dB allows
    // about 0.23 percent in power.
    EXPECT_NEAR(std::atof(row["value"].c_str()), 0.0, 0.01);
}

// Three destinations and formats are run against one meter: CSV to a file, the window's layout to
// standard output, and JSON to standard output. A path that cannot be written comes last.
TEST(CliFormatTest, LogWritesRowsToAFileOrTheWindowsFileToStandardOutput) {
    sim::PtyServer meter(meterWith());
    ASSERT_TRUE(meter.start());
    TempDir dir;
    const auto f = runCli({meter.portPath(), "log", dir.file("r.csv"), "--format", "csv", "--seconds", "0.6"});
    ASSERT_EQ(f.status, 0) << f.err;
    // With a file as the target, standard output has to stay empty, so a script that captures it
    // gets nothing unexpected.
    EXPECT_EQ(f.out, "");
    const std::vector<std::string> ls = lines(readFile(dir.file("r.csv")));
    // The header and at least one row; how many readings fit into 0.6 seconds is left open.
    ASSERT_GE(ls.size(), 2u);
    EXPECT_EQ(ls[0], "time,seconds,value,unit,range,counter");
    for (std::size_t i = 1; i < ls.size(); ++i) {
        const std::vector<std::string> c = splitOn(ls[i], ',');
        ASSERT_EQ(c.size(), 6u) << ls[i];
        // The header takes index 0, so the line index is also the expected counter, starting at 1.
        EXPECT_EQ(std::atol(c[5].c_str()), static_cast<long>(i));
    }

    // "-" is standard output; without --format it is the window's file.
    const auto s = runCli({meter.portPath(), "log", "-", "--seconds", "0.6"});
    ASSERT_EQ(s.status, 0) << s.err;
    // The heading is compared letter for letter, spelling included, and every line must end in
    // CRLF. The date and time are checked by form only; each row is the seconds with three
    // decimals, a tab and the plain value.
    EXPECT_TRUE(std::regex_search(s.out, std::regex("^Real Time Acquisiton\r\n"
                                                    "Detector Name : KP-30 Thermal\r\n"
                                                    "Serial Number : 123456\r\n"
                                                    "[A-Z][a-z]+, [0-9]{2} [A-Z][a-z]+ [0-9]{4} - [0-9:]{8}\r\n"
                                                    "-{50}\r\n"
                                                    "([0-9]+\\.[0-9]{3}\t0\\.0123\r\n)+$")))
        << s.out;

    const auto j = runCli({meter.portPath(), "log", "-", "--format", "json", "--seconds", "0.6"});
    ASSERT_EQ(j.status, 0) << j.err;
    ASSERT_FALSE(lines(j.out).empty());
    // Every line has to parse as an object, so any heading or progress text mixed into standard
    // output would fail here.
    for (const std::string& l : lines(j.out)) {
        std::map<std::string, std::string> o;
        EXPECT_TRUE(parseFlatJson(l, o)) << l;
    }

    // The arguments are well formed and only the file cannot be created, so the status is 1 and
    // not the 2 that usage errors give.
    const auto bad = runCli({meter.portPath(), "log", "/nonexistent/r.csv", "--format", "csv"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "kelvanto-cli: cannot write /nonexistent/r.csv: No such file or directory\n");
}

// Checks each word twice, by the bytes on the wire and by the mode the simulated meter then holds.
TEST(CliMeterCommandTest, SaveSendsTheSavingModeOfEachWord) {
    sim::PtyServer meter(meterWith());
    ASSERT_TRUE(meter.start());
    const struct {
        const char* word;
        // The mode sent as the frame's value. The word start covers readings and statistics
        // together, and its 3 is the sum of their modes, 1 + 2.
        int32_t mode;
    } cases[] = {{"readings", 1}, {"statistics", 2}, {"start", 3}, {"stop", 0}};
    for (const auto& c : cases) {
        // Forgets the frames of the run before, so the comparison sees the one request of this
        // word.
        meter.clearFrames();
        const auto r = runCli({meter.portPath(), "save", c.word});
        EXPECT_EQ(r.status, 0) << c.word << ": " << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(commandFrames(meter), (std::vector<std::vector<uint8_t>>{frame(MSG_SET_ACQUISITION, c.mode, {}, 6)}))
            << c.word;
        EXPECT_EQ(meter.model().settings().acquisition, c.mode);
    }
    // The refusal stays in force from here on, so any case that expects a save to succeed has to
    // run before it.
    meter.model().rejectIds({MSG_SET_ACQUISITION});
    const auto refused = runCli({meter.portPath(), "save", "start"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "kelvanto-cli: the meter refused to start saving readings and statistics\n");
}

TEST(CliMeterCommandTest, VersionClockAndZero) {
    sim::PtyServer meter(meterWith());
    ASSERT_TRUE(meter.start());

    const auto v = runCli({meter.portPath(), "version"});
    EXPECT_EQ(v.status, 0) << v.err;
    EXPECT_EQ(v.out, "KV-100\nFirmware: 3.1\n");
    // The id with a zero value, 6 bytes in all, and no other command beside it.
    EXPECT_EQ(commandFrames(meter), (std::vector<std::vector<uint8_t>>{frame(MSG_GET_VERSION, 0, {}, 6)}));

    // The local time as the window sends it; taken around the run, in case
    // a minute turns meanwhile.
    meter.clearFrames();
    const std::time_t t0 = std::time(nullptr);
    const auto c = runCli({meter.portPath(), "clock-sync"});
    const std::time_t t1 = std::time(nullptr);
    EXPECT_EQ(c.status, 0) << c.err;
    const auto sent = commandFrames(meter);
    ASSERT_EQ(sent.size(), 1u);
    bool matches = false;
    // Tries every second between the two times. The frame carries no seconds, so candidates differ
    // only if a minute turned during the run.
    for (std::time_t t = t0; t <= t1 && !matches; ++t) {
        std::tm l{};
        localtime_r(&t, &l);
        // The day is the value; month, year, hour, minute, a zero and the afternoon flag follow.
        // At 15:07 on 5 March 2024 that is 5 and {3, 2024, 3, 7, 0, 1}. Noon and midnight both
        // send hour 0 and differ only in the flag. The tm fields count months from 0 and years
        // from 1900, hence the additions.
        matches = sent[0] == frame(MSG_SET_CLOCK, l.tm_mday,
                                   {l.tm_mon + 1, l.tm_year + 1900, l.tm_hour % 12, l.tm_min, 0, l.tm_hour >= 12}, 34);
    }
    EXPECT_TRUE(matches);

    meter.clearFrames();
    const auto z = runCli({meter.portPath(), "zero"});
    EXPECT_EQ(z.status, 0) << z.err;
    EXPECT_EQ(commandFrames(meter), (std::vector<std::vector<uint8_t>>{frame(MSG_SET_ZERO_OFFSET, 1, {}, 6)}));
    EXPECT_EQ(meter.model().settings().zeroOffset, 1);
}

TEST(CliMeterCommandTest, ZeroingFollowsTheHead) {
    // Each case pairs a head with a zeroing command. A wrong pairing exits with 1 and names the
    // command to use instead.
    const struct {
        sim::SimHead head;
        const char* command;
        int status;
        const char* out;
        const char* err;
        // The command frames expected on the wire; an empty list means the command was turned down
        // without one reaching the meter.
        std::vector<std::vector<uint8_t>> sent;
    } cases[] = {
        {sim::SimHead::Photodiode, "diode-zero", 0, "Set Diode Zero Done.\n", "",
         {frame(MSG_SET_DIODE_ZERO, 0, {}, 4)}},
        {sim::SimHead::Photodiode, "zero", 1, "", "kelvanto-cli: a photodiode head is zeroed with diode-zero\n", {}},
        {sim::SimHead::Power, "diode-zero", 1, "", "kelvanto-cli: diode-zero is for a photodiode head; use zero\n", {}},
    };
    for (const auto& c : cases) {
        // A meter for each case, as the head is fixed when the meter is built, and with it an
        // empty list of frames.
        sim::PtyServer meter(meterWith(c.head));
        ASSERT_TRUE(meter.start());
        // Input that is no terminal does not wait for Enter.
        const auto r = runCli({meter.portPath(), c.command});
        EXPECT_EQ(r.status, c.status) << c.command;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(commandFrames(meter), c.sent) << c.command;
    }
    // Energy mode has no zero offset.
    sim::PtyServer energy(meterWith(sim::SimHead::Energy));
    ASSERT_TRUE(energy.start());
    const auto r = runCli({energy.portPath(), "zero"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kelvanto-cli: the zero offset applies in power mode only\n");
    // The error must come from the command's own check of the mode, not from a refusal by the
    // meter.
    EXPECT_TRUE(commandFrames(energy).empty());
}

// --seconds past what 32 bits of milliseconds hold (24.8 days) still runs
// its whole time: each command is still at work when the meter has seen a
// second of polls, and ends by the stop signal.
TEST(CliMeterCommandTest, LongSecondsRunTheirWholeTime) {
    // An array and not a string literal, because mkdtemp writes the chosen name over the X
    // characters in place.
    char dir[] = "/tmp/kelvanto-long-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string logPath = std::string(dir) + "/long.txt";
    struct Case {
        const char* what;
        std::vector<std::string> args;
    };
    // 3000000 seconds are 3000000000 ms, above the signed 32-bit limit of 2147483647. Wrapped to
    // 32 bits the time would be negative, -1294967296 ms, and the command would stop at once.
    const std::vector<Case> cases = {
        {"stats", {"stats", "--seconds", "3000000"}},
        {"read", {"read", "--seconds", "3000000"}},
        {"log", {"log", logPath, "--seconds", "3000000"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::PtyServer meter(meterWith());
        ASSERT_TRUE(meter.start());
        std::vector<std::string> args{meter.portPath()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // Started without waiting for its end, unlike runCli, so the test can watch the command at
        // work and then signal it.
        CliProcess p(args);
        // read and log ask for readings while stats asks for statistics; counting both lets one
        // threshold serve all three cases.
        auto polls = [&] {
            std::size_t n = 0;
            for (const auto& f : meter.frames()) n += f.id == MSG_GET_READING || f.id == MSG_GET_STATISTICS;
            return n;
        };
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (polls() < 15 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_GE(polls(), 15u);
        // Cleared beforehand, because a process id of 0 after the call is what tells that the
        // child has not exited.
        siginfo_t info{};
        // WNOHANG returns at once if the command still runs. WNOWAIT leaves an ended child to be
        // collected, so finish() below can still obtain its result.
        ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(p.pid()), &info, WEXITED | WNOHANG | WNOWAIT), 0);
        EXPECT_EQ(info.si_pid, 0) << "ended at once";
        p.signal(SIGINT);
        const Finished f = p.finish();
        // The command has to be ended by the signal itself, which is reported apart from an
        // ordinary exit status.
        EXPECT_EQ(f.signal, SIGINT) << f.err;
    }
    // The log goes first, since rmdir removes only an empty directory.
    std::remove(logPath.c_str());
    ::rmdir(dir);
}

TEST(CliMeterCommandTest, StatsStartsAndStopsOnlyARunItStarted) {
    sim::PtyServer meter(meterWith());
    ASSERT_TRUE(meter.start());
    // Value, maximum, minimum and average are fixed by the noiseless signal. The deviation, the
    // stabilities and the elapsed time are checked by form only.
    const std::regex page("Value: 12\\.3 mW\nMaximum: 12\\.3 mW\nMinimum: 12\\.3 mW\nAverage: 12\\.3 mW\n"
                          "Standard Deviation: [0-9.]+ [a-zµ]?W\nRMS stability: [0-9.]+ %\n"
                          "PTP stability: [0-9.]+ %\nTime: [0-9]+/3600 sec\n");
    const std::vector<uint8_t> start = frame(MSG_SET_STATISTICS, 1, {}, 6), stop = frame(MSG_SET_STATISTICS, 0, {}, 6);

    const auto r = runCli({meter.portPath(), "stats"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::regex_match(r.out, page)) << r.out;
    // The order counts: the start has to come before the stop, and each is sent once.
    EXPECT_EQ(commandFrames(meter), (std::vector<std::vector<uint8_t>>{start, stop}));
    EXPECT_GE(framesOf(meter, MSG_GET_STATISTICS), 2u);
    EXPECT_EQ(meter.model().settings().statisticsMode, 0);

    // --keep leaves the run going; the next stats finds it running and
    // neither starts nor stops it.
    meter.clearFrames();
    const auto k = runCli({meter.portPath(), "stats", "--keep", "--json"});
    EXPECT_EQ(k.status, 0) << k.err;
    std::map<std::string, std::string> o;
    ASSERT_TRUE(parseFlatJson(lines(k.out).at(0), o)) << k.out;
    EXPECT_EQ(o["unit"], "W");
    // JSON gives the plain figure in watts, where the page above shows the same average scaled to
    // 12.3 mW.
    EXPECT_NEAR(std::atof(o["average"].c_str()), 0.0123, 1e-6);
    EXPECT_EQ(o["totalSeconds"], "3600");
    EXPECT_EQ(commandFrames(meter), (std::vector<std::vector<uint8_t>>{start}));
    EXPECT_EQ(meter.model().settings().statisticsMode, 1);

    // This part depends on the run that --keep left going: only the record of frames is cleared,
    // while the meter stays in statistics mode.
    meter.clearFrames();
    const auto again = runCli({meter.portPath(), "stats"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(std::regex_match(again.out, page)) << again.out;
    EXPECT_TRUE(commandFrames(meter).empty());
    EXPECT_EQ(meter.model().settings().statisticsMode, 1);
}

TEST(CliMeterCommandTest, SamplingShowsAndChangesTheWords) {
    sim::PtyServer meter(meterWith());
    ASSERT_TRUE(meter.start());
    const auto shown = runCli({meter.portPath(), "sampling"});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.out,
              "Sample Rate : 10 pts/Second\n"
              "Sample Period : 10 Minutes\n"
              "Total Duration : 1 Periods\n"
              "Time Stamp (Y/N) : No\n");
    // Reading the settings takes a request of 2 bytes, the id alone.
    EXPECT_EQ(commandFrames(meter), (std::vector<std::vector<uint8_t>>{frame(MSG_GET_SAMPLING, 0, {}, 2)}));

    // Named words change, the others keep the meter's values.
    meter.clearFrames();
    // The unit is typed in lower case here and comes back as pts/Minute in the JSON below, so the
    // case of the letters does not matter.
    const auto set =
        runCli({meter.portPath(), "sampling", "set", "rate", "5", "pts/minute", "duration", "Continuous", "time-stamp", "yes"});
    EXPECT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(set.out, "");
    // All seven words travel in one request, so the present ones are read first and sent back with
    // the changes: rate 5 with unit 1, period 10 with unit 1 as before, duration 1 with its unit
    // now 6, and time stamp 1. The 30 bytes end before the length word.
    EXPECT_EQ(commandFrames(meter), (std::vector<std::vector<uint8_t>>{frame(MSG_GET_SAMPLING, 0, {}, 2),
                                                                       frame(MSG_SET_SAMPLING, 5, {1, 10, 1, 1, 6, 1}, 30)}));
    const auto json = runCli({meter.portPath(), "sampling", "--json"});
    EXPECT_EQ(json.out, "{\"rate\":5,\"rateUnit\":\"pts/Minute\",\"period\":10,\"periodUnit\":\"Minutes\",\"duration\":1,"
                        "\"durationUnit\":\"Continuous\",\"timeStamp\":true}\n");

    // A pulse unit needs energy mode; nothing is sent.
    meter.clearFrames();
    // The unit arrives as three arguments here and as a single one in the energy case below; both
    // forms have to be understood.
    const auto pulses = runCli({meter.portPath(), "sampling", "set", "rate", "50", "%", "of", "pulses"});
    EXPECT_EQ(pulses.status, 1);
    EXPECT_EQ(pulses.err, "kelvanto-cli: the rate unit \"% of pulses\" is for energy mode only\n");
    // Looks at set requests alone, so the command may read the meter's words before it turns the
    // change down.
    EXPECT_EQ(framesOf(meter, MSG_SET_SAMPLING), 0u);

    sim::PtyServer energy(meterWith(sim::SimHead::Energy));
    ASSERT_TRUE(energy.start());
    const auto e = runCli({energy.portPath(), "sampling", "set", "rate", "50", "% of pulses", "period", "Pulses"});
    EXPECT_EQ(e.status, 0) << e.err;
    const sim::SimSettings after = energy.model().settings();
    // The word Pulses without a number changes the period's unit to 5 and keeps its 10. Rate and
    // rate unit become 50 and 4, and the duration and time stamp words stay as they were.
    EXPECT_EQ(std::vector<int32_t>(std::begin(after.sampling), std::end(after.sampling)),
              (std::vector<int32_t>{50, 4, 10, 5, 1, 0, 0}));
}

TEST(CliConventionTest, EachCommandHasItsOwnHelp) {
    for (const char* command : {"status", "read", "log", "transfer", "set", "stats", "save", "sampling", "version",
                                "clock-sync", "zero", "diode-zero"}) {
        // Help has to work without a port and also with one in front of the command.
        for (const std::vector<std::string>& args : {std::vector<std::string>{command, "--help"},
                                                     std::vector<std::string>{"ttyUSB0", command, "--help"}}) {
            const auto r = runCli(args);
            EXPECT_EQ(r.status, 0) << command;
            // Searching backwards from position 0 can match only at the start, so this checks that
            // the output begins with the usage line.
            EXPECT_EQ(r.out.rfind(std::string("usage: kelvanto-cli PORT ") + command, 0), 0u) << r.out;
            EXPECT_NE(r.out.find(std::string("\nexample:\n  kelvanto-cli ttyUSB0 ") + command), std::string::npos)
                << r.out;
        }
    }
    const auto read = runCli({"read", "--help"});
    EXPECT_NE(read.out.find("--format influx"), std::string::npos);
    // The settings sit under set in the whole usage, one step further in.
    const auto all = runCli({"--help"});
    EXPECT_NE(all.out.find("  set NAME VALUE"), std::string::npos) << all.out;
    // The newline in the search text pins the indentation: six blanks before a setting, against
    // two before a command.
    EXPECT_NE(all.out.find("\n      range 30mW"), std::string::npos) << all.out;
}

TEST(CliConventionTest, UsageErrorsOfTheNewCommandsExitTwoBeforeThePortIsOpened) {
    const struct {
        std::vector<std::string> args;
        // The distinct middle of the message; the program name before it and the pointer to the
        // help after it are added in the loop.
        const char* err;
    } cases[] = {
        {{"save", "later"}, "save takes start, readings, statistics or stop"},
        {{"save"}, "save takes start, readings, statistics or stop"},
        {{"version", "now"}, "version takes no arguments"},
        {{"sampling", "set"}, "sampling set needs rate, period, duration or time-stamp"},
        {{"sampling", "set", "rate", "5", "furlongs"}, "\"furlongs\" is no rate unit (see kelvanto-cli sampling --help)"},
        {{"sampling", "set", "rate", "-5"}, "rate takes a whole number 0 to 999999999, not -5"},
        {{"sampling", "set", "time-stamp", "maybe"}, "time-stamp takes yes or no"},
        {{"sampling", "set", "speed", "5"}, "sampling set knows rate, period, duration and time-stamp, not \"speed\""},
        {{"read", "--format", "xml"}, "--format takes csv, csv-excel, json or influx"},
        {{"read", "--format", "csv", "--csv"}, "read takes --format or --csv, not both"},
        {{"status", "--format", "json"}, "--format belongs to read, log and publish"},
        {{"publish", "mqtt://localhost", "--format", "csv"}, "--format takes json or influx"},
        {{"log", "x.txt", "--topic", "lab"}, "--topic belongs to publish"},
        {{"zero", "--keep"}, "--keep belongs to stats"},
        {{"read", "-nx"}, "-n takes a whole number of readings, 1 or more"},
        {{"serve", "now"}, "serve takes no arguments besides its options"},
        {{"serve", "--listen", "8080"}, "--listen takes ADDR:PORT, such as 127.0.0.1:8080, 0.0.0.0:8080 or [::1]:8080"},
        {{"serve", "--listen", "lab-box:8080"}, "--listen takes ADDR:PORT, such as 127.0.0.1:8080, 0.0.0.0:8080 or [::1]:8080"},
        {{"serve", "--control-token-file", "/nonexistent/token"}, "--control-token-file /nonexistent/token: No such file or directory"},
        {{"serve", "--topic", "lab"}, "--topic belongs to publish and serve --publish"},
        {{"serve", "--format", "json"}, "--format belongs to read, log, publish and serve --publish"},
        {{"serve", "--publish", "http://broker"}, "the broker is given as mqtt://[user@]HOST[:PORT] or mqtts://..."},
        {{"log", "x.txt", "--listen", "127.0.0.1:0"}, "--listen belongs to serve"},
        {{"serve", "--allow-host", "lab.example:443"}, "--allow-host takes a host name without a port, such as kelvanto.lab.example"},
        {{"serve", "--overwrite"}, "--overwrite and --append belong to log and publish --log (or serve --log)"},
    };
    for (const auto& c : cases) {
        // A port that cannot be opened: if the port were tried first, the error would be about the
        // port and not about the arguments.
        std::vector<std::string> args{"/nonexistent/port"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = runCli(args);
        EXPECT_EQ(r.status, 2) << c.args[0];
        EXPECT_EQ(r.err, std::string("kelvanto-cli: ") + c.err + " (see kelvanto-cli --help)\n");
    }
    // Without a port the command word stands first, and the message has to name it rather than
    // take it for a port.
    EXPECT_EQ(runCli({"stats"}).err, "kelvanto-cli: a port is needed before stats (see kelvanto-cli --help)\n");
}

TEST(CliConventionTest, TheSimulatedMeterTellsItsVersion) {
    CliProcess sim({"--version"}, -1, KELVANTO_SIM_PATH);
    const auto r = sim.finish();
    EXPECT_EQ(r.status, 0);
    // Only the shape of the version is checked, so a new release number needs no change here.
    EXPECT_TRUE(std::regex_match(r.out, std::regex("kelvanto-sim [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << r.out;
}
