// What a Windows user types and reads, checked on every platform: /? for
// help, help that fits an 80-column console, FILE arguments that name a
// device, and the CSV a spreadsheet opens.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "cli/options.h"
#include "meter/reading_row.h"
#include "sim/pty_server.h"
#include "tests/cli/cli_process.h"

using namespace kelvanto;
using namespace kelvanto::cli;
using kelvanto::clitest::quietMeter;
using kelvanto::clitest::readFile;
using kelvanto::clitest::runCli;
using kelvanto::clitest::TempDir;

namespace {

// Runs the argument parser inside the test process and returns its message, which is empty when
// the words were accepted. The pointers are taken only after the program name is inserted, as the
// insert can move the strings, and they are valid for this call alone.
std::string parse(std::vector<std::string> words, Options& o) {
    words.insert(words.begin(), "kelvanto-cli");
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    return parseArguments(static_cast<int>(argv.size()), argv.data(), o);
}

// Collects what a help function writes to a stream. The rewind is needed between writing and
// reading the same file, and c is an int so that the end of the file differs from every byte
// value.
std::string printed(bool (*print)(const std::string&, FILE*), const std::string& topic) {
    std::FILE* f = std::tmpfile();
    print(topic, f);
    std::string text;
    std::rewind(f);
    for (int c; (c = std::fgetc(f)) != EOF;) text += static_cast<char>(c);
    std::fclose(f);
    return text;
}

// Gives usage() the signature of commandUsage, so that printed() can take either; the topic is
// ignored.
bool printUsage(const std::string&, FILE* f) {
    usage(f);
    return true;
}

// Sets a variable for one scope.
class Environment {
public:
    // The old value is copied before setenv runs, since the pointer from getenv may not survive
    // the change. tzset makes a new TZ take effect for local times in this process.
    Environment(const char* name, const std::string& value) : name_(name) {
        const char* old = std::getenv(name);
        had_ = old != nullptr;
        if (had_) old_ = old;
        ::setenv(name, value.c_str(), 1);
        ::tzset();
    }
    // A variable that was not set before is removed again and not left empty, as the two can mean
    // different things to a reader.
    ~Environment() {
        if (had_) ::setenv(name_, old_.c_str(), 1);
        else ::unsetenv(name_);
        ::tzset();
    }

private:
    // The pointer is kept, not a copy, so the name must live as long as the object; the tests pass
    // string literals.
    const char* name_;
    bool had_ = false;
    std::string old_;
};

}  // namespace

TEST(CliConsoleWordsTest, SlashQuestionMarkAsksForHelp) {
    // Only the whole word /? asks for help: the last case has a port that also begins with a
    // slash. An empty topic stands for the usage of the whole program.
    const struct {
        std::vector<std::string> words;
        const char* topic;
    } cases[] = {
        {{"/?"}, ""},
        {{"-?"}, ""},
        {{"read", "/?"}, "read"},
        {{"COM5", "read", "-?"}, "read"},
        {{"/dev/ttyUSB0", "log", "/?"}, "log"},
    };
    for (const auto& c : cases) {
        Options o;
        EXPECT_EQ(parse(c.words, o), "") << c.words.back();
        EXPECT_TRUE(o.help) << c.words.back();
        EXPECT_EQ(helpTopic(o), c.topic);
    }
    const auto r = runCli({"read", "/?"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("usage: kelvanto-cli PORT read", 0), 0u) << r.out;
}

TEST(CliConsoleWordsTest, LongLinesBreakAtBlanksUnderTheirDescription) {
    // Continuation lines start under the description after a double blank, under the text after
    // "usage: ", or two columns past the line's own indent. With width 20, "  --opt  does this"
    // takes 18 columns and " and" would make 22, so the break falls before it and the rest starts
    // at column 9.
    const struct {
        const char* in;
        std::size_t width;
        const char* out;
    } cases[] = {
        {"short line\n", 20, "short line\n"},
        {"one two three four five\n", 13, "one two three\nfour five\n"},
        {"  --opt  does this and that\n", 20, "  --opt  does this\n         and that\n"},
        {"usage: tool PORT log FILE [--a] [--b]\n", 24, "usage: tool PORT log\n       FILE [--a] [--b]\n"},
        {"    indented words go on\n", 16, "    indented\n      words go\n      on\n"},
        {"averyveryverylongword x\n", 10, "averyveryverylongword\nx\n"},
        {"no line end at all here", 10, "no line\nend at all\nhere"},
        {"\xC2\xB5W \xC2\xB5W \xC2\xB5W\n", 6, "\xC2\xB5W \xC2\xB5W\n\xC2\xB5W\n"},  // characters, not bytes
    };
    // A word longer than the width stays whole, and text without a final line end gets none. The
    // last case holds two words in 5 characters but 7 bytes, so counting bytes against the width
    // of 6 would break too early.
    for (const auto& c : cases) EXPECT_EQ(wrapColumns(c.in, c.width), c.out) << c.in;
}

TEST(CliConsoleWordsTest, EveryHelpTextFitsAnEightyColumnConsole) {
    std::vector<std::string> topics = {"ports", "status", "read", "log", "transfer", "stats", "save",
                                       "sampling", "version", "clock-sync", "zero", "diode-zero", "publish", "set"};
    std::vector<std::pair<std::string, std::string>> texts = {{"--help", printed(printUsage, "")}};
    for (const std::string& t : topics) {
        texts.emplace_back(t, printed(commandUsage, t));
        // A topic that printed nothing would pass the width check below without a single line
        // being measured.
        EXPECT_FALSE(texts.back().second.empty()) << t;
    }
    for (const auto& [topic, text] : texts) {
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            std::size_t columns = 0;
            // Counts characters, not bytes: UTF-8 continuation bytes have 10 as their top bits and
            // are skipped, so C2 B5 counts as one column.
            for (std::size_t i = start; i < end; ++i) columns += (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
            EXPECT_LE(columns, kTextColumns) << topic << ": " << text.substr(start, end - start);
            start = end + 1;
        }
    }
}

// A FILE that is the meter's own port or a device other than a terminal or
// the null device is an argument error, before the port is opened.
TEST(CliConsoleWordsTest, DevicesAreNoFiles) {
    sim::PtyServer meter(quietMeter());
    ASSERT_TRUE(meter.start());
    TempDir dir;
    const std::string port = meter.portPath();
    // The refused targets cover the meter's own port and two devices, for log and for transfer.
    // The accepted ones really run, with a short --seconds so that they end by themselves.
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{port, "log", port}, 2, port + " is the meter's port, not a file"},
        {{port, "transfer", port}, 2, port + " is the meter's port, not a file"},
        {{port, "log", "/dev/zero"}, 2, "/dev/zero is a device, not a file"},
        {{port, "transfer", "/dev/full"}, 2, "/dev/full is a device, not a file"},
        {{port, "log", "/dev/null", "--seconds", "0.3"}, 0, ""},
        {{port, "log", dir.file("new.txt"), "--seconds", "0.3"}, 0, ""},
    };
    for (const auto& c : cases) {
        const auto r = runCli(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[2] << ": " << r.err;
        // An empty text means the command is expected to succeed, and its error output is then not
        // compared.
        if (!c.err.empty()) {
            EXPECT_EQ(r.err, "kelvanto-cli: " + c.err + " (see kelvanto-cli --help)\n");
        }
    }
}

TEST(CliConsoleWordsTest, SpreadsheetRowsByteForByte) {
    // In the POSIX form of TZ the sign counts westward, so CET-1 is one hour ahead of UTC. It has
    // no summer time rule, so the offset is the same on any date.
    Environment tz("TZ", "CET-1");
    ReadingRow row;
    row.utcMs = 1709647629042;  // 14:07:09.042 UTC, 15:07 in Berlin
    row.seconds = 12.5;
    row.value = 0.0000123;
    row.unit = "W";
    // The range holds the micro sign as the single byte B5; the lines below must carry it as the
    // UTF-8 pair C2 B5.
    row.range = "30\xB5W";
    row.counter = 7;
    const struct {
        SpreadsheetStyle style;
        const char* header;
        const char* line;
    } cases[] = {
        {{",", "."}, "time,seconds,value,unit,range,counter",
         "2024-03-05 15:07:09.042,12.500,1.23e-05,W,30\xC2\xB5W,7"},
        {{";", ","}, "time;seconds;value;unit;range;counter",
         "2024-03-05 15:07:09.042;12,500;1,23e-05;W;30\xC2\xB5W;7"},
        // A decimal comma under a comma separator is quoted, not split.
        {{",", ","}, "time,seconds,value,unit,range,counter",
         "2024-03-05 15:07:09.042,\"12,500\",\"1,23e-05\",W,30\xC2\xB5W,7"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(csvExcelHeader(c.style), c.header);
        EXPECT_EQ(csvExcelLine(row, c.style), c.line);
    }
    // Not a number leaves its field empty but keeps both separators, so the columns after it do
    // not shift.
    row.value = 0.0 / 0.0;
    EXPECT_EQ(csvExcelLine(row, {";", ","}), "2024-03-05 15:07:09.042;12,500;;W;30\xC2\xB5W;7");
    // The lines compared above carry no line end; it comes from here and differs between the two
    // CSV formats.
    EXPECT_STREQ(rowEnd(RowFormat::CsvExcel), "\r\n");
    EXPECT_STREQ(rowEnd(RowFormat::Csv), "\n");
}

// The user's marks from LC_NUMERIC: locales compiled into the build folder,
// so the test does not depend on what the machine generated.
TEST(CliConsoleWordsTest, TheLocaleGivesTheMarks) {
    // LOCPATH names the directory in which glibc looks for locales.
    Environment path("LOCPATH", KELVANTO_TEST_LOCALES);
    const struct {
        const char* locale;
        const char* separator;
        const char* decimal;
    } cases[] = {
        {"de_DE.UTF-8", ";", ","},
        {"en_US.UTF-8", ",", "."},
        {"C", ",", "."},
    };
    for (const auto& c : cases) {
        // LC_ALL outranks LC_NUMERIC, so the result does not depend on what the machine has set.
        // The object ends with each pass and restores the old value before the next locale is set.
        Environment all("LC_ALL", c.locale);
        const SpreadsheetStyle style = localeSpreadsheetStyle();
        // A decimal comma goes with a semicolon between fields, so that numbers need no quotes.
        EXPECT_EQ(style.separator, c.separator) << c.locale;
        EXPECT_EQ(style.decimal, c.decimal) << c.locale;
    }
}

// log --format csv-excel under a German locale: a byte order mark, the
// header once, even after --append, and CRLF; plain csv keeps its header
// per run and LF.
TEST(CliConsoleWordsTest, SpreadsheetLogAppendsUnderOneHeader) {
    Environment path("LOCPATH", KELVANTO_TEST_LOCALES);
    Environment all("LC_ALL", "de_DE.UTF-8");
    sim::PtyServer meter(quietMeter());
    ASSERT_TRUE(meter.start());
    TempDir dir;
    const std::string file = dir.file("werte.csv");
    // The first run starts the file afresh and the second adds to it, which is where a repeated
    // header or byte order mark would show.
    for (const char* option : {"--overwrite", "--append"}) {
        const auto r = runCli({meter.portPath(), "log", file, "--format", "csv-excel", option, "--seconds", "0.5"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    const std::string text = readFile(file);
    const std::string header = "\xEF\xBB\xBFtime;seconds;value;unit;range;counter\r\n";
    ASSERT_EQ(text.substr(0, header.size()), header);
    EXPECT_EQ(text.find("time;", header.size()), std::string::npos) << text;
    // The search starts at 1 to pass over the mark at the very beginning; another one would sit in
    // the middle of the data.
    EXPECT_EQ(text.find("\xEF\xBB\xBF", 1), std::string::npos);
    std::size_t lines = 0;
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
        // Looking one byte back is valid because the text is known to begin with the header, so no
        // line end stands at position 0.
        EXPECT_EQ(text[at - 1], '\r');
        ++lines;
    }
    // The header and room for at least one row from each of the two runs.
    EXPECT_GE(lines, 3u);
    // A row: local time, the seconds with a decimal comma.
    const std::string first = text.substr(header.size(), text.find("\r\n", header.size()) - header.size());
    // The size is tested first, so the positions exist. In "2024-03-05 15:07:09.042;" the dash is
    // at 4, the blank at 10, the point at 19 and the separator at 23.
    EXPECT_EQ(first.size() > 24 && first[4] == '-' && first[10] == ' ' && first[19] == '.' && first[23] == ';', true)
        << first;
    // The seconds begin at position 24, right after the time and its separator, so the search
    // cannot meet anything earlier.
    EXPECT_NE(first.find(",", 24), std::string::npos) << first;

    // Options that belong to csv-excel alone.
    Options o;
    EXPECT_EQ(parse({"COM5", "read", "--format", "csv", "--separator", ";"}, o),
              "--separator and --decimal belong to --format csv-excel");
    Options p;
    EXPECT_EQ(parse({"COM5", "read", "--format", "csv-excel", "--decimal", "5"}, p),
              "--decimal takes a character that is neither a digit nor a quote");
    Options q;
    // Any of the two marks may be chosen freely within the rules: a bar between fields with a
    // decimal comma is accepted.
    EXPECT_EQ(parse({"COM5", "read", "--format", "csv-excel", "--separator", "|", "--decimal", ","}, q), "");
}
