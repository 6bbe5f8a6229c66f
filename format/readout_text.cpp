#include "format/readout_text.h"

#include <cmath>

#include "format/c_locale_text.h"
#include "format/range_format_table.h"

namespace kelvanto {

ReadoutText readoutText(const MeterState& state) {
    ReadoutText text;
    const float reading = state.lastReading;
    const bool dBm = state.powerUnit == 1 && state.energyMode == 0;

    if (dBm) {
        const double d = 10.0 * std::log10(static_cast<double>(reading) * 1000.0);
        // log10 gives -inf for 0, NaN for negative readings and +inf for an
        // infinite one; none of them is a figure to show.
        text.valueText = std::isfinite(d) ? formatCLocale("%.2f", d) : std::string("Out");
    } else {
        const RangeFormatTable& table = RangeFormatTable::instance();
        const int32_t scaleIndex = state.scaleState.scaleIndex;
        const int hiRes = state.hiResDisplay;
        if (!state.correctionsActive() && table.isValidIndex(scaleIndex))
            table.row(scaleIndex).formatValueSplit(text.valueText, text.unitText, reading, hiRes);
        else
            table.formatAutoSplit(text.valueText, text.unitText, 0, reading, hiRes);
    }

    // "Out" stands alone; the prefix is already empty then.
    if (text.valueText == "Out") return text;
    if (state.energyMode == 1)
        text.unitText += "J";
    else if (dBm)
        text.unitText += "dBm";
    else
        text.unitText += "W";
    return text;
}

}  // namespace kelvanto
