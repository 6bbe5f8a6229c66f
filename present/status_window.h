#pragma once
// The "Status" window: the head, its range and the meter's settings as a
// text page. Besides its own once-a-second rebuild it is refreshed right
// after every status reply, so it follows a change of head at once.
#include "present/text_window.h"

namespace kelvanto {
class SharedMeterState;
}

class CStatusWindow : public CTextWindow {
    Q_OBJECT
public:
    explicit CStatusWindow(kelvanto::SharedMeterState& state, QWidget* parent = nullptr);

    void Refresh() override;

private:
    kelvanto::SharedMeterState& state_;
};
