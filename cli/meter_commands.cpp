// The one-shot meter commands: save, version, clock-sync, zero, diode-zero.
#include "cli/commands.h"

#include <cerrno>
#include <ctime>

#include "meter/meter_requests.h"
#include "meter/platform.h"
#include "cli/terminal_text.h"
#include "link/messages.h"
#include "format/c_locale_text.h"

namespace kelvanto::cli {
namespace {

// What a reply handler would have shown in a message box, while `send` runs.
int withMessages(const std::function<int()>& send, std::vector<std::string>& messages) {
    {
        // This scope ends before send runs: std::mutex is not recursive, so holding it across the
        // call would block any code that takes it meanwhile. Clearing first keeps messages of an
        // earlier request out of this one.
        std::lock_guard<std::mutex> lock(g_observer.mutex);
        g_observer.messages.clear();
        g_observer.recordMessages = true;
    }
    const int status = send();
    std::lock_guard<std::mutex> lock(g_observer.mutex);
    g_observer.recordMessages = false;
    // The caller gets the messages even when the status is a failure, and has to check the status
    // itself.
    messages.swap(g_observer.messages);
    return status;
}

int printLines(const std::string& cp1252) {
    std::fputs(toUtf8(cp1252).c_str(), stdout);
    std::string why;
    return stdoutWritten(&why) ? 0 : failStdout(why);
}

}  // namespace

int runSave(Session& session, const Options& o) {
    const std::string& word = o.words[2];
    // Only the word "start" is spelled out; another word, except "stop", appears in the text as
    // typed.
    const std::string what = word == "stop" ? "to stop saving" : "to start saving " + (word == "start" ? std::string("readings and statistics") : word);
    return sendAndWait(session, {plannedRequest(MSG_SET_ACQUISITION, saveMode(word), 6)}, what);
}

int runVersion(Session& session) {
    std::vector<std::string> messages;
    const int status =
        withMessages([&] { return sendAndWait(session, {plannedRequest(MSG_GET_VERSION, 0, 6)}, "the version request"); },
                     messages);
    // A failed request returns its own status before anything goes to standard output.
    if (status != 0) return status;
    const MeterState s = session.state().snapshot();
    // The first line is what "About Device..." shows.
    const std::string shown = messages.empty() ? s.deviceName : messages.back();
    return printLines(shown + "\n" + formatCLocale("Firmware: %d.%d\n", s.firmwareMajor, s.firmwareMinor));
}

int runClockSync(Session& session) {
    const std::tm local = platform::localTime(std::time(nullptr));
    return sendAndWait(session, {clockRequest(local)}, "the clock");
}

int runZero(Session& session) {
    const MeterState s = session.state().snapshot();
    if (s.headKind == HeadKind::Photodiode) return fail("a photodiode head is zeroed with diode-zero");
    // The plan is made from the snapshot taken above, and an error in it ends the command before a
    // request is sent.
    const SetPlan plan = planSetting("zero-offset", "zero", s);
    if (!plan.error.empty()) return fail(plan.error);
    return sendAndWait(session, plan.requests, "the zero");
}

int runDiodeZero(Session& session, const Options& o) {
    const MeterState s = session.state().snapshot();
    if (s.headKind != HeadKind::Photodiode) return fail("diode-zero is for a photodiode head; use zero");
    // With the yes option, or when standard input is no terminal, nothing waits for Enter and the
    // zero is sent at once, so a script does not hang here. The prompt goes to standard error,
    // which keeps standard output for the meter's messages.
    if (!o.yes && platform::stdinIsTerminal()) {
        // Two lines: one would wrap mid-word in an 80-column console.
        std::fputs("Please, put the cover on the photodiode.\nPress Enter when it is on, Ctrl+C to cancel.\n", stderr);
        if (!platform::waitForEnter(g_stop)) return fail("cancelled; the photodiode was not zeroed");
    }
    std::vector<std::string> messages;
    // Frame length 4: the id and the low half of the value.
    const int status = withMessages(
        [&] { return sendAndWait(session, {plannedRequest(MSG_SET_DIODE_ZERO, 0, 4)}, "the diode zero"); }, messages);
    if (status != 0) return status;
    std::string text;
    // Unlike runVersion, which shows the last message alone, this prints each one on its own line,
    // in order. With none the text is empty, yet printLines still reports a standard output that
    // cannot be written.
    for (const std::string& m : messages) text += m + "\n";
    return printLines(text);
}

}  // namespace kelvanto::cli
