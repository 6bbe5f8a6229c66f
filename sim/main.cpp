// kelvanto-sim: a simulated meter on a pseudo-terminal. Prints the port
// path, then serves until interrupted.
#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <time.h>
#include <utility>
#include <vector>

#include "link/tick.h"
#include "sim/pty_server.h"

using kelvanto::sim::PtyServer;
using kelvanto::sim::SimHead;
using kelvanto::sim::SimOptions;

#ifndef KELVANTO_VERSION
// Used only when the build defines no version. It must be a string literal, since --version prints
// it with %s.
#define KELVANTO_VERSION "0"
#endif

namespace {

// Set by the signal handler and read once per pass of the main loop. The handler does nothing
// else, because little more is allowed inside one; closing logs and stopping the server is left to
// main.
std::atomic<bool> g_stop{false};
void onSignal(int) { g_stop = true; }

// Goes to stdout for --help, which exits with 0, and to stderr for an unknown option, which exits
// with 2.
void usage(FILE* out) {
    std::fputs(
        "usage: kelvanto-sim [options]\n"
        "       kelvanto-sim --help | --version\n"
        "  --head power|energy|photodiode   detector head (default power)\n"
        "  --head-name TEXT                 head name (default fits the head)\n"
        "  --serial TEXT                    head serial number (empty: none sent)\n"
        "  --wavelength-mode N              3002, 3003, 4001 or other (default 4001)\n"
        "  --wavelength-window MIN:MAX      allowed wavelengths (indices below 4001)\n"
        "  --wavelength NM                  wavelength in use (default 1064)\n"
        "  --firmware MAJOR.MINOR           version reply form (default 3.1)\n"
        "  --no-attenuator                  report no attenuator fitted\n"
        "  --signal VALUE                   mean reading in W or J (default 0.0123)\n"
        "  --noise FRACTION                 relative noise (default 0.002)\n"
        "  --seed N                         noise seed\n"
        "  --reject ID[,ID...]              reject these message IDs\n"
        "  --split BYTES:PAUSE_MS           send replies in pieces\n"
        "  --lose-after SECONDS             lose one reply after this time\n"
        "  --lose-every SECONDS             lose one reply every SECONDS\n"
        "  --delay-reply ID:MS              answer requests with this ID MS ms late\n"
        "                                   (may be given more than once)\n"
        "  --stall-every SECONDS:MS[:paced[:GAP]]\n"
        "                                   every SECONDS, stall for MS ms: keep receiving,\n"
        "                                   then answer every request in order, at once or\n"
        "                                   paced (one reply every GAP ms, default 120)\n"
        "  --duplicate-every SECONDS        send one reply twice every SECONDS\n"
        "  --distinct-readings              the n-th reading request reads n uW (or uJ), so\n"
        "                                   each reading tells which request it answers\n"
        "  --garbage-after SECONDS:COUNT    send COUNT garbage bytes after this time\n"
        "  --unplug-after SECONDS           close the line after this time\n"
        "  --transfer-bytes N               file transfer serves N record bytes of every kind\n"
        "                                   (0 to 3 and an unknown one) instead of saved data\n"
        "  --transfer-header TEXT           header text of that dataset\n"
        "  --transfer-paced                 send transfers at the real 11,520 bytes/s\n"
        "  --transfer-stop-after BYTES      stop sending a transfer after BYTES\n"
        "  --transfer-unplug-after BYTES    close the line after BYTES of a transfer\n"
        "  --port-file PATH                 also write the port path to PATH\n"
        "  --log-frames PATH                append one line per received request to PATH:\n"
        "                                   monotonic seconds, wall-clock seconds, message ID\n"
        "  --log-bytes PATH                 append one line per received request to PATH:\n"
        "                                   its bytes in hex, nothing else (to compare runs)\n",
        out);
}

// Each frame's arrival on the monotonic clock (the tick it was stamped
// with), and the same moment on the wall clock for tools that only have
// that one.
void logFrames(FILE* log, const std::vector<kelvanto::sim::ReceivedFrame>& frames) {
    timespec mono{}, wall{};
    ::clock_gettime(CLOCK_MONOTONIC, &mono);
    ::clock_gettime(CLOCK_REALTIME, &wall);
    // Read right after the two clocks, so that an age measured in ticks can be subtracted from
    // either of them.
    const uint32_t nowTick = kelvanto::tickMs();
    const double monoNow = double(mono.tv_sec) + mono.tv_nsec / 1e9;
    const double wallNow = double(wall.tv_sec) + wall.tv_nsec / 1e9;
    for (const auto& f : frames) {
        // Unsigned subtraction stays right when the 32-bit tick wraps: a frame stamped 0xFFFFFFFB
        // and read at tick 5 is 10 ms old. With the monotonic clock at 100.500, its line says
        // 100.490.
        const double age = static_cast<uint32_t>(nowTick - f.tick) / 1000.0;
        std::fprintf(log, "%.3f %.3f %u\n", monoNow - age, wallNow - age, unsigned(f.id));
    }
    // Flushed after each batch, so another program can follow the log while the simulator runs.
    std::fflush(log);
}

// The requests exactly as they came over the line, without times, so that
// two runs of the same commands give the same file.
void logBytes(FILE* log, const std::vector<kelvanto::sim::ReceivedFrame>& frames) {
    for (const auto& f : frames) {
        // The separator goes before every byte but the first, so a line has no trailing space: 0a
        // ff 00.
        for (std::size_t i = 0; i < f.bytes.size(); ++i) std::fprintf(log, i ? " %02x" : "%02x", f.bytes[i]);
        std::fputc('\n', log);
    }
    std::fflush(log);
}

}  // namespace

// Collects all options first, then sets up the server, starts it, announces the port and finally
// serves as the timer for the faults. Exit code 2 means a bad command line, 1 a server or log file
// that could not be opened, and 0 an ordinary end by signal or a request for help or version.
int main(int argc, char** argv) {
    SimOptions o;
    std::set<uint16_t> reject;
    int splitBytes = 0, splitPause = 0;
    // A negative time means the option was not given. For the one-time faults 0 is a valid time
    // and means at once; the repeating ones need a period above 0.
    double loseAfter = -1, garbageAfter = -1, unplugAfter = -1, loseEvery = -1;
    int garbageCount = 0;
    double stallEvery = -1;
    int stallMs = 0;
    bool stallPaced = false;
    // Stays in force when the option names no GAP, because sscanf leaves unmatched arguments
    // alone.
    int stallGap = PtyServer::kPacedReplyMs;
    double duplicateEvery = -1;
    std::string portFile;
    std::string frameLogPath;
    std::string byteLogPath;
    std::vector<std::pair<int, int>> delays;  // message ID, milliseconds
    // -1 stands for not given, since 0 is a usable transfer size: an empty dataset still replaces
    // the saved data.
    long long transferBytes = -1, transferStop = -1, transferUnplug = -1;
    bool transferPaced = false;
    std::string transferHeader;
    // Kept apart from the text so that an empty header given on purpose still replaces the
    // dataset's own.
    bool transferHeaderGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the following argument as the value and moves i past it, so the loop does not read
        // it as an option. The lambda must capture i by reference for that. At the end of the list
        // it ends the program, so callers need no check.
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "kelvanto-sim: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--head") {
            const std::string h = next();
            if (h == "power") o.head = SimHead::Power;
            else if (h == "energy") o.head = SimHead::Energy;
            else if (h == "photodiode") o.head = SimHead::Photodiode;
            else { std::fprintf(stderr, "kelvanto-sim: unknown head %s\n", h.c_str()); return 2; }
        } else if (a == "--head-name") o.headName = next();
        else if (a == "--serial") o.serialNumber = next();
        else if (a == "--wavelength-mode") o.wavelengthMode = std::atoi(next().c_str());
        else if (a == "--wavelength-window") std::sscanf(next().c_str(), "%d:%d", &o.wavelengthMin, &o.wavelengthMax);
        else if (a == "--wavelength") o.wavelengthNm = std::atoi(next().c_str());
        else if (a == "--firmware") std::sscanf(next().c_str(), "%d.%d", &o.firmwareMajor, &o.firmwareMinor);
        else if (a == "--no-attenuator") o.attenuatorFitted = false;
        else if (a == "--signal") o.signal = std::atof(next().c_str());
        else if (a == "--noise") o.noise = std::atof(next().c_str());
        else if (a == "--seed") o.seed = static_cast<uint32_t>(std::strtoul(next().c_str(), nullptr, 10));
        else if (a == "--reject") {
            // Splits the list at commas; the set drops repeats, and a second --reject adds to the
            // first.
            std::stringstream ss(next());
            std::string id;
            while (std::getline(ss, id, ',')) reject.insert(static_cast<uint16_t>(std::atoi(id.c_str())));
        } else if (a == "--split") std::sscanf(next().c_str(), "%d:%d", &splitBytes, &splitPause);
        else if (a == "--lose-after") loseAfter = std::atof(next().c_str());
        else if (a == "--lose-every") loseEvery = std::atof(next().c_str());
        else if (a == "--delay-reply") {
            const std::string v = next();
            int id = 0, ms = 0;
            // Both numbers must be present, and the ID must fit the 16-bit message ID it is cast
            // to further down.
            if (std::sscanf(v.c_str(), "%d:%d", &id, &ms) != 2 || id <= 0 || id > 65535 || ms < 0) {
                std::fprintf(stderr, "kelvanto-sim: --delay-reply wants ID:MS, not %s\n", v.c_str());
                return 2;
            }
            delays.emplace_back(id, ms);
        }
        else if (a == "--stall-every") {
            const std::string v = next();
            char mode[16] = "";
            // The count of matched fields tells the forms apart: 10:500 gives 2, 10:500:paced
            // gives 3 and 10:500:paced:200 gives 4. The width of 15 leaves room for the
            // terminating zero in mode.
            const int got = std::sscanf(v.c_str(), "%lf:%d:%15[a-z-]:%d", &stallEvery, &stallMs, mode, &stallGap);
            const std::string m = mode;
            // A third field must be paced or at-once, and a gap makes sense only with paced, so
            // 10:500:at-once:50 is refused. Without a third field m is empty and the stall ends
            // with all replies at once.
            if (got < 2 || stallEvery <= 0 || stallMs < 0 || (got >= 3 && m != "paced" && m != "at-once") ||
                (got == 4 && (m != "paced" || stallGap <= 0))) {
                std::fprintf(stderr, "kelvanto-sim: --stall-every wants SECONDS:MS[:paced[:GAP]], not %s\n", v.c_str());
                return 2;
            }
            stallPaced = m == "paced";
        } else if (a == "--duplicate-every") {
            duplicateEvery = std::atof(next().c_str());
            // atof gives 0 for text that is no number, so this one test catches that as well as
            // zero and negative periods.
            if (duplicateEvery <= 0) {
                std::fprintf(stderr, "kelvanto-sim: --duplicate-every wants a number of seconds above 0\n");
                return 2;
            }
        } else if (a == "--distinct-readings") o.distinctReadings = true;
        else if (a == "--garbage-after") std::sscanf(next().c_str(), "%lf:%d", &garbageAfter, &garbageCount);
        else if (a == "--unplug-after") unplugAfter = std::atof(next().c_str());
        else if (a == "--port-file") portFile = next();
        else if (a == "--log-frames") frameLogPath = next();
        else if (a == "--log-bytes") byteLogPath = next();
        else if (a == "--transfer-bytes") transferBytes = std::atoll(next().c_str());
        else if (a == "--transfer-header") { transferHeader = next(); transferHeaderGiven = true; }
        else if (a == "--transfer-paced") transferPaced = true;
        else if (a == "--transfer-stop-after") transferStop = std::atoll(next().c_str());
        else if (a == "--transfer-unplug-after") transferUnplug = std::atoll(next().c_str());
        else if (a == "--help" || a == "-h") { usage(stdout); return 0; }
        else if (a == "--version") { std::printf("kelvanto-sim %s\n", KELVANTO_VERSION); return 0; }
        else { std::fprintf(stderr, "kelvanto-sim: unknown option %s\n", a.c_str()); usage(stderr); return 2; }
    }

    // Built only after the whole command line is read, so the order of the options does not
    // matter. Everything up to start() configures the server before it begins to serve.
    PtyServer server(o);
    server.model().rejectIds(reject);
    server.setSplit(splitBytes, splitPause);
    for (const auto& [id, ms] : delays) server.delayReplies(static_cast<uint16_t>(id), ms);
    if (transferBytes >= 0) {
        // The dataset is replaced only when a size was given, so --transfer-header has no effect
        // without --transfer-bytes.
        kelvanto::sim::TransferDataset d = kelvanto::sim::mixedDataset(static_cast<uint64_t>(transferBytes));
        if (transferHeaderGiven) d.headerText = transferHeader;
        server.model().setTransferDataset(d);
    }
    server.setTransferFaults(transferStop, transferUnplug);
    server.setTransferPaced(transferPaced);
    if (!server.start()) {
        std::fprintf(stderr, "kelvanto-sim: %s\n", server.error().c_str());
        return 1;
    }
    // Installed before the path is printed: a script that waits for the path can send its signal
    // straight away and still get the orderly shutdown below.
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    std::printf("%s\n", server.portPath().c_str());
    // Output to a pipe is buffered in blocks, so without the flush a program waiting for the path
    // would not see it while the simulator runs.
    std::fflush(stdout);
    if (!portFile.empty()) {
        // Opened for writing from scratch, so the file names only this run's port.
        if (FILE* f = std::fopen(portFile.c_str(), "w")) {
            std::fprintf(f, "%s\n", server.portPath().c_str());
            std::fclose(f);
        }
    }
    // Null means no log was asked for; the loop and the shutdown test for it.
    FILE* frameLog = nullptr;
    if (!frameLogPath.empty()) {
        // Appends, so lines from earlier runs stay in the file.
        frameLog = std::fopen(frameLogPath.c_str(), "a");
        if (!frameLog) {
            std::fprintf(stderr, "kelvanto-sim: cannot open %s: %s\n", frameLogPath.c_str(), std::strerror(errno));
            server.stop();
            return 1;
        }
    }
    FILE* byteLog = nullptr;
    if (!byteLogPath.empty()) {
        byteLog = std::fopen(byteLogPath.c_str(), "a");
        if (!byteLog) {
            std::fprintf(stderr, "kelvanto-sim: cannot open %s: %s\n", byteLogPath.c_str(), std::strerror(errno));
            // The frame log may already be open at this point and has to be closed on this way out
            // as well.
            if (frameLog) std::fclose(frameLog);
            server.stop();
            return 1;
        }
    }
    // Zero point for all fault times. The steady clock keeps them in place when the system time is
    // changed.
    const auto started = std::chrono::steady_clock::now();
    bool lost = false, garbaged = false;
    // The first repeat comes after one full period, not at the start.
    double nextLoss = loseEvery;
    double nextStall = stallEvery;
    double nextDuplicate = duplicateEvery;
    while (!g_stop) {
        // Sets the resolution of the loop: faults, log batches and the reaction to a signal can
        // each come about 20 ms late.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        // The lost flag makes this a single event; without it each later pass would lose another
        // reply.
        if (loseAfter >= 0 && !lost && t >= loseAfter) { server.loseReplies(1); lost = true; }
        if (loseEvery > 0 && t >= nextLoss) {
            server.loseReplies(1);
            // Advances from the planned time, not from t, so lateness does not add up: with a
            // period of 5 the targets are 5, 10 and 15 even if the first fires at 5.02. The other
            // two repeating faults do the same.
            nextLoss += loseEvery;
        }
        if (stallEvery > 0 && t >= nextStall) {
            server.stall(stallMs, stallPaced, stallGap);
            nextStall += stallEvery;
        }
        if (duplicateEvery > 0 && t >= nextDuplicate) {
            server.duplicateReplies(1);
            nextDuplicate += duplicateEvery;
        }
        if (garbageAfter >= 0 && !garbaged && t >= garbageAfter) {
            std::vector<uint8_t> junk;
            // A fixed pattern, so every run sends the same bytes. The cast keeps the low 8 bits:
            // the first three are 5A, 7F and A4, and the sixth wraps from 275 to 13 hex.
            for (int k = 0; k < garbageCount; ++k) junk.push_back(static_cast<uint8_t>(0x5A + k * 37));
            server.sendRaw(junk);
            garbaged = true;
        }
        // Asking the server, rather than keeping a flag here, also covers a line that is already
        // closed for another reason.
        if (unplugAfter >= 0 && !server.unplugged() && t >= unplugAfter) server.unplug();
        // Nobody else reads the received frames here: log them if asked and
        // forget them, so a long session does not grow.
        const auto frames = server.takeFrames();
        // Skips the rest of the pass, so anything that must happen on every pass belongs above
        // this line.
        if (frames.empty()) continue;
        if (frameLog) logFrames(frameLog, frames);
        if (byteLog) logBytes(byteLog, frames);
    }
    // Reached only through the stop flag. The logs are used by this thread alone, so they can be
    // closed before the server stops.
    if (frameLog) std::fclose(frameLog);
    if (byteLog) std::fclose(byteLog);
    server.stop();
    return 0;
}
