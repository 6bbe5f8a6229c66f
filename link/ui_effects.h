#pragma once
// What reply handlers on the reader thread ask of the user interface. The
// user interface carries each call out on its own thread while the reader
// thread waits, so handlers must not hold the MeterState or queue lock when
// they call. Every effect does nothing when the window concerned does not
// exist; the defaults here do nothing at all (headless use).
#include <cstdint>
#include <string>

namespace kelvanto {

// Where a download stands: the percentage the progress window shows, the
// stream bytes received of those announced, and the seconds still to go
// (-1 while unknown).
struct DownloadProgress {
    float percent = 0.0f;
    uint64_t received = 0;
    uint64_t total = 0;
    int64_t secondsLeft = -1;
};

class UiEffects {
public:
    virtual ~UiEffects() = default;
    virtual void rebuildMenuBar() {}
    virtual void refreshStatusWindow() {}
    virtual void refreshSamplingWindow() {}
    // A message box owned by the main window, closed by the user.
    virtual void messageBox(const std::string& text) { (void)text; }
    // A message the program adds of its own (an append that failed or works
    // again, a transfer that ended early, a file problem): shown without
    // waiting, so the reader, polling and the log go on under it; a newer
    // one takes the place of one still open rather than stacking.
    virtual void notice(const std::string& text) { messageBox(text); }
    // A file transfer's stream ended: stream bytes received of those
    // announced, and whether it ended before its end.
    // The transfer's stream announced a record count below zero. The window
    // writes the header alone and says nothing; the tool reports a fault of
    // the meter's data.
    virtual void transferRecordCountNegative(int32_t recordBytes) { (void)recordBytes; }
    virtual void transferEnded(uint64_t received, uint64_t announced, bool early) {
        (void)received;
        (void)announced;
        (void)early;
    }
    // Asks for a wavelength inside the allowed window and queues it on OK.
    virtual void customWavelengthPrompt() {}
    virtual void downloadProgress(float percent) { (void)percent; }
    virtual void hideDownloadProgress() {}
    // Posted without waiting, and only when the percentage's text changes.
    virtual void downloadProgressDetail(const DownloadProgress& progress) { downloadProgress(progress.percent); }
    // The user asked to stop the running download.
    virtual bool downloadCancelled() { return false; }
    // The user interface is going away: long work on the reader thread ends
    // at once instead of waiting for the meter.
    virtual bool closing() const { return false; }
    // The number last entered in the main window's value dialog; the
    // multiplier and offset replies store it.
    virtual double valueDialogNumber() { return 0.0; }
    // The port went away under the link (an unplugged adapter). Reported
    // once per connection; the text names the port and the system's error.
    virtual void linkLost(const std::string& message) { (void)message; }
};

}  // namespace kelvanto
