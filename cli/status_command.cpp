/*
 * Prints the state already held by the session, as JSON or as a page, without queueing a request.
 */
#include "cli/commands.h"

#include "meter/status_page.h"
#include "cli/terminal_text.h"
#include "format/text_pages.h"

namespace kelvanto::cli {

int runStatus(Session& session, const Options& o) {
    const MeterState s = session.state().snapshot();
    const std::string window = wavelengthWindowLine(s);
    // The window line gets its line end here; when empty it adds nothing, not even a blank line.
    const std::string text = o.json ? cli::statusJson(s) + "\n"
                                    : cli::terminalText(statusPageText(s) + (window.empty() ? "" : window + "\r\n"));
    std::fputs(text.c_str(), stdout);
    std::string why;
    if (!stdoutWritten(&why)) return failStdout(why);
    return 0;
}

}  // namespace kelvanto::cli
