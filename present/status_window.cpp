#include "present/status_window.h"

#include "link/meter_state.h"
#include "format/text_pages.h"

namespace {

// A page with a name and serial number of the usual length, to size the
// window.
std::string typicalPage() {
    kelvanto::MeterState m;
    m.detectorName = "XXXXXXXXXXXXXXXX";
    m.serialNumber = "000000000";
    m.headKind = kelvanto::HeadKind::Photodiode;
    return kelvanto::statusPageText(m);
}

}  // namespace

CStatusWindow::CStatusWindow(kelvanto::SharedMeterState& state, QWidget* parent)
    : CTextWindow(QStringLiteral("Status"), typicalPage(), parent), state_(state) {}

void CStatusWindow::Refresh() {
    CTextWindow::Refresh();
    // One copy of the record under its lock, texts included.
    setPage(kelvanto::statusPageText(state_.snapshot()));
}
