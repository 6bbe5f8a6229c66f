// Prints, one JSON object a line, what the program itself shows for a table
// of meter states: the reading row and status document the server sends
// for it, the window's readout text and the status page as `status` prints
// it. The browser test hands each row and document to the page's own
// formatting and compares, so the page and the program cannot drift apart.
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "format/readout_text.h"
#include "format/text_pages.h"
#include "link/meter_state.h"
#include "meter/reading_row.h"
#include "meter/status_page.h"
#include "meter/text_escapes.h"
#include "meter/utf8_text.h"

using namespace kelvanto;

namespace {

// The table in main fills these fields by position, so a field added or moved here shifts the
// values in its rows, and between neighbouring ints the compiler would not notice. A scaleIndex of
// -1 stands for no known range.
struct Case {
    const char* what;
    HeadKind head;
    int energyMode;
    int powerUnit;
    int scaleIndex;
    int hiRes;
    float multiplier1;
    float reading;
};

// Puts the row's values into a state whose remaining fields are fixed or follow from the row. The
// detector name falls back to the thermal one for any head but energy and photodiode, so the row
// with no head still carries a name.
MeterState stateFor(const Case& c) {
    MeterState s;
    s.headKind = c.head;
    s.detectorName = c.head == HeadKind::Energy ? "KE-10 Pyro" : c.head == HeadKind::Photodiode ? "KD-3 Diode" : "KP-30 Thermal";
    s.serialNumber = "A1";
    s.energyMode = c.energyMode;
    s.powerUnit = c.powerUnit;
    s.scaleState.scaleIndex = c.scaleIndex;
    s.hiResDisplay = c.hiRes;
    s.corrections.multiplier1 = c.multiplier1;
    s.lastReading = c.reading;
    s.wavelength.wavelengthNm = 1064;
    s.triggerLevel = c.energyMode ? 12.5f : 2.0f;
    s.attenuator = c.head == HeadKind::Photodiode ? -1 : 0;
    // A multiplier other than 1 brings an offset with it: the corrections row, with multiplier 2,
    // also gets 0.0009, while the other rows keep 0.
    s.corrections.offset2 = c.multiplier1 != 1 ? 0.0009f : 0.0f;
    return s;
}

// Drops each carriage return wherever it stands, so "a\r\nb" becomes "a\nb".
std::string withoutCr(const std::string& text) {
    std::string out;
    for (char ch : text)
        if (ch != '\r') out += ch;
    return out;
}

}  // namespace

int main() {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<Case> cases = {
        {"30 mW range", HeadKind::Power, 0, 0, 21, 0, 1, 0.0123f},
        {"30 mW range, high resolution", HeadKind::Power, 0, 0, 21, 1, 1, 0.0123f},
        {"above the range", HeadKind::Power, 0, 0, 21, 0, 1, 0.0301f},
        {"negative", HeadKind::Power, 0, 0, 21, 0, 1, -0.00042f},
        {"rounds to zero from below", HeadKind::Power, 0, 0, 21, 0, 1, -0.00001f},
        {"300 uW range", HeadKind::Photodiode, 0, 0, 17, 0, 1, 5e-6f},
        {"3 uW range, one decimal more", HeadKind::Photodiode, 0, 0, 13, 0, 1, 2.5e-6f},
        {"3 W range, an exact tie", HeadKind::Power, 0, 0, 25, 0, 1, 0.125f},
        {"1 pW range", HeadKind::Photodiode, 0, 0, 0, 0, 1, 0.0f},
        {"corrections: the range from the value", HeadKind::Power, 0, 0, 21, 0, 2, 0.0246f},
        {"no range known", HeadKind::Power, 0, 0, -1, 0, 1, 0.5f},
        {"dBm", HeadKind::Photodiode, 0, 1, 21, 0, 1, 0.001f},
        {"dBm, high resolution makes no difference", HeadKind::Photodiode, 0, 1, 21, 1, 1, 0.0123f},
        {"dBm of nothing", HeadKind::Photodiode, 0, 1, 21, 0, 1, 0.0f},
        {"energy, 3 mJ range", HeadKind::Energy, 1, 0, 19, 0, 1, 0.002f},
        {"300 kW range", HeadKind::Power, 0, 0, 35, 0, 1, 2.5e5f},
        {"top range", HeadKind::Power, 0, 0, 41, 0, 1, 2.9e8f},
        {"above the top range", HeadKind::Power, 0, 0, 41, 0, 1, 4e8f},
        {"no number", HeadKind::Power, 0, 0, 21, 0, 1, nan},
        {"no head yet", HeadKind::None, 0, 0, -1, 0, 1, 0.0f},
    };
    for (const Case& c : cases) {
        MeterState s = stateFor(c);
        const ReadoutText readout = readoutText(s);
        // The reading is a float widened to double, so 0.0123f goes in with its float rounding and
        // not as the double 0.0123. The other arguments are constants, the same for each row.
        const cli::ReadingRow row =
            cli::makeReadingRow(s, static_cast<double>(c.reading), 0, 0.0, 1, "/dev/ttyUSB0");
        std::string page = statusPageText(s);
        const std::string window = cli::wavelengthWindowLine(s);
        // An empty window line is skipped, since adding it would leave a blank line at the end of
        // the page.
        if (!window.empty()) page += window + "\r\n";
        // Row and status are JSON already and go in unquoted; the readout and page texts are
        // converted to UTF-8 first and quoted after. The temporary strings behind the c_str()
        // calls live until this statement ends, so printf can still read them.
        std::printf("{\"what\":%s,\"row\":%s,\"status\":%s,\"readout\":[%s,%s],\"statusPage\":%s}\n",
                    cli::jsonQuoted(c.what).c_str(), cli::jsonLine(row).c_str(), cli::statusJson(s).c_str(),
                    cli::jsonQuoted(cli::toUtf8(readout.valueText)).c_str(),
                    cli::jsonQuoted(cli::toUtf8(readout.unitText)).c_str(),
                    cli::jsonQuoted(withoutCr(cli::toUtf8(page))).c_str());
    }
    return 0;
}
