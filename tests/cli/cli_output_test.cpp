// Where log's lines go: one writer per file, nothing emptied without being
// asked, and an output that blocks or fails never stops the meter's
// polling or the end of the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <regex>
#include <sys/mount.h>
#include <sys/stat.h>

#include "link/messages.h"
#include "record/realtime_log.h"
#include "sim/pty_server.h"
#include "sim/transfer_dataset.h"
#include "tests/cli/cli_process.h"
#include "tests/link/link_fixture.h"

using namespace kelvanto;
using kelvanto::clitest::CliProcess;
using kelvanto::clitest::crlfLines;
using kelvanto::clitest::quietMeter;
using kelvanto::clitest::readFile;
using kelvanto::clitest::readingLines;
using kelvanto::clitest::runCli;
using kelvanto::clitest::TempDir;
using kelvanto::testing::waitUntil;

namespace {

std::size_t readingRequests(const sim::PtyServer& meter) {
    std::size_t n = 0;
    for (const auto& f : meter.frames()) n += f.id == MSG_GET_READING;
    return n;
}

// What follows the header: reading lines, each whole, times rising, and
// the gap lines among them.
struct Body {
    int readings = 0;
    std::vector<std::string> gaps;
};

Body checkBody(const std::string& text) {
    Body b;
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n") << "a torn last line";
    const auto lines = crlfLines(text);
    EXPECT_GE(lines.size(), 5u);
    EXPECT_EQ(lines.empty() ? std::string() : lines[0], "Real Time Acquisiton");
    const std::regex reading("([0-9]+\\.[0-9]{3})\t0\\.0123");
    double last = -1;
    for (std::size_t i = 5; i < lines.size(); ++i) {
        if (lines[i].rfind("# ", 0) == 0) {
            b.gaps.push_back(lines[i]);
            continue;
        }
        std::smatch m;
        EXPECT_TRUE(std::regex_match(lines[i], m, reading)) << "line " << i << ": " << lines[i];
        const double t = std::atof(lines[i].c_str());
        EXPECT_GT(t, last) << lines[i];
        last = t;
        ++b.readings;
    }
    return b;
}

// A FIFO with a reader that reads nothing: the test's own end, filled, so
// every write blocks until the test reads.
class PausedFifo {
public:
    explicit PausedFifo(const std::string& path) {
        ::mkfifo(path.c_str(), 0600);
        fd_ = ::open(path.c_str(), O_RDWR | O_NONBLOCK);
        const std::string fill(4096, 'x');
        while (::write(fd_, fill.data(), fill.size()) > 0) filled_ += fill.size();
        // The rest, byte by byte, until the pipe takes nothing more.
        while (::write(fd_, "x", 1) == 1) ++filled_;
    }
    ~PausedFifo() { ::close(fd_); }
    // Everything readable now, the filler left out.
    std::string drain() {
        char buf[65536];
        for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) text_.append(buf, static_cast<std::size_t>(n));
        return text_.size() > filled_ ? text_.substr(filled_) : std::string();
    }

private:
    int fd_ = -1;
    std::size_t filled_ = 0;
    std::string text_;
};

}  // namespace

// A FILE with content is neither emptied nor written without being asked.
TEST(CliOutputTest, AFileWithContentNeedsOverwriteOrAppend) {
    sim::PtyServer meter(quietMeter());
    ASSERT_TRUE(meter.start());
    TempDir dir;
    const std::string old = "an earlier run's line\r\n";
    struct Case {
        const char* option;
        int status;
        const char* err;
        // What the file starts with after the run.
        bool keepsOld;
        bool hasHeader;
    } cases[] = {
        {nullptr, 2, "kelvanto-cli: %s is not empty: --overwrite replaces it, --append adds to it\n", true, false},
        {"--overwrite", 0, "", false, true},
        {"--append", 0, "", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option ? c.option : "no option");
        const std::string path = dir.file(std::string("f") + (c.option ? c.option : "") + ".txt");
        {
            std::ofstream f(path, std::ios::binary);
            f << old;
        }
        std::vector<std::string> args{meter.portPath(), "log", path, "--seconds", "0.5"};
        if (c.option) args.push_back(c.option);
        const auto r = runCli(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        char err[512];
        std::snprintf(err, sizeof err, c.err, path.c_str());
        EXPECT_EQ(r.err, err);
        const std::string text = readFile(path);
        if (!c.hasHeader) {
            EXPECT_EQ(text, old);
            continue;
        }
        const std::string body = c.keepsOld ? text.substr(old.size()) : text;
        if (c.keepsOld) {
            EXPECT_EQ(text.substr(0, old.size()), old);
        }
        EXPECT_GE(checkBody(body).readings, 1);
    }
    // An empty file or none at all needs no option.
    const std::string empty = dir.file("empty.txt");
    std::ofstream(empty).close();
    EXPECT_EQ(runCli({meter.portPath(), "log", empty, "--seconds", "0.3"}).status, 0);
}

// A second logger on the same file is refused before it touches the file,
// whatever it was told to do with it.
TEST(CliOutputTest, ASecondWriterOfTheSameFileIsRefused) {
    sim::PtyServer first(quietMeter()), second(quietMeter());
    ASSERT_TRUE(first.start());
    ASSERT_TRUE(second.start());
    TempDir dir;
    const std::string path = dir.file("shared.txt");
    CliProcess owner({first.portPath(), "log", path});
    ASSERT_TRUE(waitUntil([&] { return readingLines(readFile(path)) >= 3; }, 10000));
    for (const char* option : {"--overwrite", "--append"}) {
        SCOPED_TRACE(option);
        const auto r = runCli({second.portPath(), "log", path, option, "--seconds", "0.5"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "kelvanto-cli: " + path + " is being written by another program\n");
    }
    const int before = readingLines(readFile(path));
    ASSERT_TRUE(waitUntil([&] { return readingLines(readFile(path)) >= before + 3; }, 10000));
    owner.signal(SIGTERM);
    EXPECT_EQ(owner.finish().signal, SIGTERM);
    const Body b = checkBody(readFile(path));
    EXPECT_TRUE(b.gaps.empty());
}

// The window's log and the tool's take the same lock: the window is refused
// a file the tool writes, before anything in it is emptied, and the tool,
// even with --overwrite, a file the window writes.
TEST(CliOutputTest, TheWindowsLogAndTheToolsShareOneLock) {
    sim::PtyServer meter(quietMeter());
    ASSERT_TRUE(meter.start());
    TempDir dir;
    const std::string toolFile = dir.file("tool.txt");
    CliProcess tool({meter.portPath(), "log", toolFile});
    ASSERT_TRUE(waitUntil([&] { return readingLines(readFile(toolFile)) >= 3; }, 10000));
    SharedMeterState window;
    std::string error;
    EXPECT_EQ(startRealTimeLog(window, toolFile, "window header\r\n", 0, &error), RealTimeLogStart::InUse);
    EXPECT_EQ(window.snapshot().sampling.loggingActive, 0);
    const int before = readingLines(readFile(toolFile));
    ASSERT_TRUE(waitUntil([&] { return readingLines(readFile(toolFile)) >= before + 3; }, 10000));
    tool.signal(SIGTERM);
    EXPECT_EQ(tool.finish().signal, SIGTERM);
    const Body b = checkBody(readFile(toolFile));
    EXPECT_TRUE(b.gaps.empty());

    const std::string windowFile = dir.file("window.txt");
    ASSERT_EQ(startRealTimeLog(window, windowFile, "window header\r\n", 0, &error), RealTimeLogStart::Started)
        << error;
    EXPECT_EQ(logReading(window, 0.5f, 100), "");
    ASSERT_TRUE(waitUntil([&] { return readFile(windowFile) == "window header\r\n0.100\t0.5\r\n"; }));
    const auto r = runCli({meter.portPath(), "log", windowFile, "--overwrite", "--seconds", "0.5"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kelvanto-cli: " + windowFile + " is being written by another program\n");
    EXPECT_EQ(logReading(window, 0.25f, 200), "");
    window.modify([](MeterState& m) { m.sampling.loggingActive = 0; });
    finishRealTimeLog(window, 200, 5000);
    EXPECT_EQ(readFile(windowFile), "window header\r\n0.100\t0.5\r\n0.200\t0.25\r\n");
    // Once the window's log is over, the file is free again.
    EXPECT_EQ(runCli({meter.portPath(), "log", windowFile, "--overwrite", "--seconds", "0.3"}).status, 0);
}

// Readings the meter refuses for seconds leave a hole the tool's file marks
// with the window's rule and line, as it marks requests it gave up on.
TEST(CliOutputTest, RefusedReadingsLeaveAMarkedHole) {
    sim::PtyServer meter(quietMeter());
    ASSERT_TRUE(meter.start());
    TempDir dir;
    const std::string path = dir.file("refused.txt");
    CliProcess cli({meter.portPath(), "log", path});
    ASSERT_TRUE(waitUntil([&] { return readingLines(readFile(path)) >= 3; }, 10000));
    meter.model().rejectIds({MSG_GET_READING});
    const std::size_t refusedFrom = readingRequests(meter);
    ASSERT_TRUE(waitUntil([&] { return readingRequests(meter) >= refusedFrom + 20; }, 10000));
    meter.model().rejectIds({});
    const int before = readingLines(readFile(path));
    ASSERT_TRUE(waitUntil([&] { return readingLines(readFile(path)) >= before + 3; }, 10000));
    cli.signal(SIGTERM);
    const auto r = cli.finish();
    EXPECT_EQ(r.signal, SIGTERM) << r.err;
    const std::string text = readFile(path);
    const Body b = checkBody(text);
    ASSERT_EQ(b.gaps.size(), 1u) << text;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(b.gaps[0], m,
                                 std::regex("# no readings from ([0-9.]+) to ([0-9.]+): the meter on " +
                                            meter.portPath() + " did not answer")))
        << b.gaps[0];
    EXPECT_GE(std::atof(m[2].str().c_str()) - std::atof(m[1].str().c_str()), 1.5);
    // From the last reading before the hole to the first after it.
    const auto lines = crlfLines(text);
    const auto at = std::find(lines.begin(), lines.end(), b.gaps[0]);
    ASSERT_TRUE(at != lines.end() && at != lines.begin() && at + 1 != lines.end());
    EXPECT_EQ(std::atof((at - 1)->c_str()), std::atof(m[1].str().c_str()));
    EXPECT_EQ(std::atof((at + 1)->c_str()), std::atof(m[2].str().c_str()));
}

// Outputs that take nothing: the meter is polled all along, and a stop
// signal ends the run, counting what was not written.
TEST(CliOutputTest, ABlockedOutputNeitherStopsPollingNorASignal) {
    struct Case {
        const char* name;
        bool toStdout;   // log - with standard output on the FIFO
        bool noReader;   // nobody has the FIFO open
        bool resumes;    // the reader reads again before the end
        const char* command = "log";
    } cases[] = {
        {"FIFO without a reader", false, true, false},
        {"paused FIFO", false, false, false},
        {"paused pipe on standard output", true, false, false},
        {"FIFO read again", false, false, true},
        {"read into a paused pipe", true, false, false, "read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::PtyServer meter(quietMeter());
        ASSERT_TRUE(meter.start());
        TempDir dir;
        const std::string fifo = dir.file("out");
        std::unique_ptr<PausedFifo> reader;
        if (c.noReader)
            ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        else
            reader = std::make_unique<PausedFifo>(fifo);
        std::unique_ptr<CliProcess> cli;
        if (c.toStdout)
            cli = std::make_unique<CliProcess>(
                c.command == std::string("read")
                    ? std::vector<std::string>{"-c", "exec \"$0\" \"$@\" > " + fifo, KELVANTO_CLI_PATH,
                                               meter.portPath(), "read", "--seconds", "100"}
                    : std::vector<std::string>{"-c", "exec \"$0\" \"$@\" > " + fifo, KELVANTO_CLI_PATH,
                                               meter.portPath(), "log", "-"},
                -1, "/bin/sh");
        else
            cli = std::make_unique<CliProcess>(std::vector<std::string>{meter.portPath(), "log", fifo});
        // Well past the pipe's worth of polling: the reader thread does not
        // wait for the output.
        ASSERT_TRUE(waitUntil([&] { return readingRequests(meter) >= 20; }, 20000));
        std::string seen;
        if (c.resumes) {
            ASSERT_TRUE(waitUntil([&] { return readingLines(seen = reader->drain()) >= 25; }, 20000));
        }
        cli->signal(SIGINT);
        const auto r = cli->finish();
        EXPECT_EQ(r.signal, SIGINT) << r.err;
        if (c.noReader) {
            EXPECT_EQ(r.err.rfind("kelvanto-cli: cannot append to " + fifo +
                                      ": no program reads it; lines wait until it works again\n",
                                  0),
                      0u)
                << r.err;
        }
        if (c.resumes) {
            // Every line came whole and in order once the reader read again.
            seen = reader->drain();
            const Body b = checkBody(seen);
            EXPECT_GE(b.readings, 25);
            EXPECT_TRUE(b.gaps.empty());
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_TRUE(std::regex_search(r.err, std::regex("kelvanto-cli: [0-9]+ lines were not written to " +
                                                            std::string(c.toStdout ? "standard output" : fifo) +
                                                            "\n$")))
                << r.err;
        }
    }
}

// Without --reconnect, an output that stays failed until its queue is full
// has lost lines: the run ends as a failure.
TEST(CliOutputTest, AnOutputFailedPastItsQueueEndsTheRun) {
    sim::PtyServer meter(quietMeter());
    ASSERT_TRUE(meter.start());
    TempDir dir;
    const std::string fifo = dir.file("out");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto r = runCli({meter.portPath(), "log", fifo, "--queue", "5"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(std::regex_search(r.err, std::regex("kelvanto-cli: cannot append to " + fifo +
                                                    ": no program reads it; lines were lost\n")))
        << r.err;
}

// A disk full for a few seconds: told once, the lines wait and follow in
// order when there is room again, and the line the disk took only part of
// leaves no trace. The file is appended to with its last page almost full,
// so the header's write is cut short.
TEST(CliOutputTest, ADiskFullForAMomentLosesNoLine) {
    TempDir dir;
    const std::string mountPoint = dir.file("disk");
    ASSERT_EQ(::mkdir(mountPoint.c_str(), 0700), 0);
    if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "no tmpfs can be mounted here (needs root)";
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{mountPoint};
    const std::string path = mountPoint + "/power.txt";
    const std::string filler = mountPoint + "/filler";
    std::string old;
    while (old.size() + 10 < 4096 - 40) old += "old line\r\n";
    {
        std::ofstream f(path, std::ios::binary);
        f << old;
    }
    {
        std::ofstream f(filler, std::ios::binary);
        const std::string block(1024, 'x');
        for (int i = 0; i < 128 && f; ++i) f << block << std::flush;
    }
    sim::PtyServer meter(quietMeter());
    ASSERT_TRUE(meter.start());
    CliProcess cli({meter.portPath(), "log", path, "--append"});
    // Polling goes on while nothing can be written.
    ASSERT_TRUE(waitUntil([&] { return readingRequests(meter) >= 30; }, 20000));
    EXPECT_EQ(readFile(path), old) << "a partial write is rolled back";
    ASSERT_EQ(::unlink(filler.c_str()), 0);
    ASSERT_TRUE(waitUntil([&] { return readingLines(readFile(path)) >= 40; }, 10000));
    cli.signal(SIGINT);
    const auto r = cli.finish();
    EXPECT_EQ(r.signal, SIGINT) << r.err;
    EXPECT_TRUE(std::regex_match(r.err, std::regex("kelvanto-cli: cannot append to " + path +
                                                   ": No space left on device; lines wait until it works again\n"
                                                   "kelvanto-cli: appending to " + path +
                                                   " works again \\(failing since 0.000 s\\); no line was lost\n")))
        << r.err;
    const std::string text = readFile(path);
    ASSERT_EQ(text.substr(0, old.size()), old);
    const Body b = checkBody(text.substr(old.size()));
    EXPECT_TRUE(b.gaps.empty());
    // Every reading from the start is there: about ten a second throughout.
    const auto lines = crlfLines(text.substr(old.size()));
    double last = -1, widest = 0;
    for (std::size_t i = 5; i < lines.size(); ++i) {
        const double t = std::atof(lines[i].c_str());
        if (last >= 0) widest = std::max(widest, t - last);
        last = t;
    }
    EXPECT_LT(std::atof(lines.size() > 5 ? lines[5].c_str() : "9"), 1.0);
    EXPECT_LT(widest, 1.0);
}

// A closed standard output: the port cannot take descriptor 1, so the log's
// lines go nowhere and only requests reach the meter.
TEST(CliOutputTest, LogToAClosedStandardOutputSendsTheMeterOnlyRequests) {
    sim::PtyServer meter(quietMeter());
    ASSERT_TRUE(meter.start());
    CliProcess cli({"-c", "exec \"$0\" \"$@\" >&-", KELVANTO_CLI_PATH, meter.portPath(), "log", "-", "--seconds", "1"},
                   -1, "/bin/sh");
    const auto r = cli.finish();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_GE(readingRequests(meter), 5u);
    EXPECT_EQ(meter.strayBytes(), 0u);
}

namespace {

// The transfer's whole reply, in the meter's bytes.
uint64_t transferReplyBytes(const sim::TransferDataset& d) {
    const sim::TransferPlan plan = sim::makeTransferPlan(d);
    return plan.prefix.size() + static_cast<uint64_t>(plan.recordBytes);
}

// The meter's memory as transfer writes it into a regular file.
std::string regularTransfer(const sim::TransferDataset& d, const std::string& path) {
    sim::PtyServer meter(quietMeter());
    EXPECT_TRUE(meter.start());
    meter.model().setTransferDataset(d);
    const auto r = runCli({meter.portPath(), "transfer", path});
    EXPECT_EQ(r.status, 0) << r.err;
    return readFile(path);
}

// transfer with its stderr in a file, so a test can see what it says while
// it runs.
std::unique_ptr<CliProcess> transferTo(const sim::PtyServer& meter, const std::string& path,
                                       const std::string& errFile) {
    return std::make_unique<CliProcess>(std::vector<std::string>{"-c", "exec \"$0\" \"$@\" 2> " + errFile,
                                                                 KELVANTO_CLI_PATH, meter.portPath(), "transfer",
                                                                 path},
                                        -1, "/bin/sh");
}

}  // namespace

// A FIFO nobody reads: the early check does not wait for a reader, the
// meter's stream is read all the same, and a stop signal ends the run,
// counting the text that never reached the FIFO.
TEST(CliOutputTest, ATransferIntoAFifoWithoutAReaderEndsAtAStopSignal) {
    TempDir dir;
    const sim::TransferDataset small = sim::mixedDataset(100000);
    const std::string whole = regularTransfer(small, dir.file("regular.dat"));
    ASSERT_GT(whole.size(), 100000u);
    struct Case {
        const char* name;
        bool paced;  // the stream still arrives at the signal
    } cases[] = {
        {"the stream is over and waits for the FIFO", false},
        {"the stream is still arriving", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::PtyServer meter(quietMeter());
        ASSERT_TRUE(meter.start());
        const sim::TransferDataset d = c.paced ? sim::mixedDataset(1000000) : small;
        meter.model().setTransferDataset(d);
        meter.setTransferPaced(c.paced);
        const std::string fifo = dir.file(c.paced ? "paced" : "over");
        const std::string errFile = fifo + ".err";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        auto cli = transferTo(meter, fifo, errFile);
        const std::string waitingLine = "kelvanto-cli: waiting for " + fifo + " to take the rest of the transfer (" +
                                        std::to_string(whole.size()) + " bytes); stop to leave now\n";
        if (c.paced) {
            ASSERT_TRUE(waitUntil([&] { return meter.transferBytesSent() >= 20000; }, 10000));
            cli->signal(SIGINT);
            // The tool then reads what the meter still sends; a second stop
            // request leaves that at once.
            const uint64_t atStop = meter.transferBytesSent();
            ASSERT_TRUE(waitUntil([&] { return meter.transferBytesSent() >= atStop + 20000; }, 10000));
        } else {
            ASSERT_TRUE(waitUntil([&] { return readFile(errFile).find(waitingLine) != std::string::npos; }, 20000))
                << readFile(errFile);
        }
        cli->signal(SIGINT);
        const auto r = cli->finish();
        EXPECT_EQ(r.signal, SIGINT);
        const std::string err = readFile(errFile);
        if (c.paced) {
            EXPECT_TRUE(std::regex_search(err, std::regex("(^|\n)kelvanto-cli: the transfer was interrupted after "
                                                          "[0-9]+ of [0-9]+ bytes; nothing was written to " +
                                                          fifo + "\n")))
                << err;
            std::smatch m;
            ASSERT_TRUE(std::regex_search(err, m, std::regex("(^|\n)kelvanto-cli: ([0-9]+) bytes were not written "
                                                             "to " + fifo + "\n")))
                << err;
            EXPECT_GT(std::stoull(m[2].str()), 0u);
        } else {
            // Every byte of the text is counted, and nothing else is said.
            EXPECT_EQ(err, "kelvanto-cli: cannot append to " + fifo +
                               ": no program reads it; the transfer's text waits until it works again\n" +
                               waitingLine + "kelvanto-cli: " + std::to_string(whole.size()) +
                               " bytes were not written to " + fifo + "\n");
        }
    }
}

// A FIFO whose reader pauses for the whole stream and then reads on: the
// meter's stream is read meanwhile, and the reader gets the file a regular
// file gets, byte for byte.
TEST(CliOutputTest, ATransferIntoAPausedFifoEqualsARegularFile) {
    TempDir dir;
    const sim::TransferDataset d = sim::mixedDataset(1000000);
    const std::string whole = regularTransfer(d, dir.file("regular.dat"));
    ASSERT_GT(whole.size(), 1000000u);
    sim::PtyServer meter(quietMeter());
    ASSERT_TRUE(meter.start());
    meter.model().setTransferDataset(d);
    const std::string fifo = dir.file("out");
    PausedFifo reader(fifo);
    const std::string errFile = dir.file("err");
    auto cli = transferTo(meter, fifo, errFile);
    // The whole stream goes out while the FIFO takes nothing.
    ASSERT_TRUE(waitUntil([&] { return meter.transferBytesSent() >= transferReplyBytes(d); }, 30000));
    std::string seen;
    ASSERT_TRUE(waitUntil([&] { return (seen = reader.drain()).size() >= whole.size(); }, 30000)) << seen.size();
    const auto r = cli->finish();
    EXPECT_EQ(r.status, 0) << readFile(errFile);
    seen = reader.drain();
    EXPECT_TRUE(seen == whole) << "the FIFO got " << seen.size() << " bytes of " << whole.size();
    EXPECT_TRUE(std::regex_match(readFile(errFile),
                                 std::regex("(kelvanto-cli: waiting for " + fifo +
                                            " to take the rest of the transfer \\([0-9]+ bytes\\); stop to leave "
                                            "now\n)?")))
        << readFile(errFile);
}
