#pragma once
// The "Data Sampling" window: the meter's own sampling settings (rate,
// period, total duration, time stamps) as the meter reported them, and
// "Send" to give it new ones. Closing it only hides it.
#include <QStringList>
#include <functional>

#include "ui/tool_window.h"

class QComboBox;
class QPushButton;
class SamplingNumberBox;

namespace kelvanto {
class RequestQueue;
class SharedMeterState;
}  // namespace kelvanto

class CSamplingWindow : public CToolWindow {
    Q_OBJECT
public:
    CSamplingWindow(kelvanto::SharedMeterState& state, kelvanto::RequestQueue& queue, QWidget* parent = nullptr);

    // The unit lists; energy heads add "% of pulses" and "Pulses".
    static QStringList rateUnits(int energyMode);
    static QStringList periodUnits(int energyMode);
    static QStringList durationUnits();
    static QStringList timeStampItems();

    // Opening a window the user had closed rebuilds the rate and period
    // lists for the current energy mode and shows the stored words; showing
    // a window the user keeps open (the main window re-showing it when it is
    // activated or restored from minimised) only raises it; hiding only
    // hides.
    void SetShown(bool shown) override;
    // The "Data Sampling" commands: rebuild the lists and show the stored
    // words, also when the window is open already (the head or the energy
    // mode may have changed since), then show it.
    void Open();
    // A settings load has just stored new sampling words (and perhaps a new
    // energy mode): the window shows them as opening it would, also when it
    // was open already, so that Send does not put the old ones back.
    void LoadLayoutFields(const kelvanto::WindowLayout& layout) override;
    // The meter's sampling reply arrived: show the stored words again
    // (over any unsent edits), without rebuilding the lists.
    void Refresh() override;
    // Reads the window into the seven sampling words, stores them and asks
    // the meter to use them. The window stays open.
    // A box that holds no 32-bit number (too many digits, or a lone "-")
    // is refused with a message: nothing is stored or sent.
    void Send();

    using MessageFunction = std::function<void(const QString&)>;
    void setMessageFunction(MessageFunction show) { showMessage_ = std::move(show); }

    SamplingNumberBox* rateBox() const { return rateBox_; }
    SamplingNumberBox* periodBox() const { return periodBox_; }
    SamplingNumberBox* durationBox() const { return durationBox_; }
    QComboBox* rateUnitList() const { return rateUnit_; }
    QComboBox* periodUnitList() const { return periodUnit_; }
    QComboBox* durationUnitList() const { return durationUnit_; }
    QComboBox* timeStampList() const { return timeStamp_; }
    QPushButton* sendButton() const { return send_; }

private:
    void rebuildUnitLists();
    void showValues();
    // The duration number means nothing with a "Continuous" duration.
    void applyContinuousRule();

    kelvanto::SharedMeterState& state_;
    kelvanto::RequestQueue& queue_;
    SamplingNumberBox* rateBox_ = nullptr;
    SamplingNumberBox* periodBox_ = nullptr;
    SamplingNumberBox* durationBox_ = nullptr;
    QComboBox* rateUnit_ = nullptr;
    QComboBox* periodUnit_ = nullptr;
    QComboBox* durationUnit_ = nullptr;
    QComboBox* timeStamp_ = nullptr;
    QPushButton* send_ = nullptr;
    MessageFunction showMessage_;
};
