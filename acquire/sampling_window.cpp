#include "acquire/sampling_window.h"

#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include "acquire/sampling_number_box.h"
#include "format/sampling_units.h"
#include "link/messages.h"
#include "link/meter_state.h"
#include "link/request_queue.h"

using kelvanto::MeterState;

namespace {

const char kContinuous[] = "Continuous";

QComboBox* newList(QWidget* parent) {
    auto* list = new QComboBox(parent);
    list->setEditable(false);
    list->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    return list;
}

// Selects item `index`; an index the list does not have leaves it without
// a selection.
void select(QComboBox* list, int index) {
    list->setCurrentIndex(index >= 0 && index < list->count() ? index : -1);
}

}  // namespace

namespace {

QStringList texts(const std::vector<std::string>& names) {
    QStringList list;
    for (const std::string& n : names) list << QString::fromLatin1(n.c_str());
    return list;
}

}  // namespace

QStringList CSamplingWindow::rateUnits(int energyMode) { return texts(kelvanto::samplingRateUnits(energyMode)); }

QStringList CSamplingWindow::periodUnits(int energyMode) { return texts(kelvanto::samplingPeriodUnits(energyMode)); }

QStringList CSamplingWindow::durationUnits() { return texts(kelvanto::samplingDurationUnits()); }

QStringList CSamplingWindow::timeStampItems() { return texts(kelvanto::samplingTimeStampItems()); }

CSamplingWindow::CSamplingWindow(kelvanto::SharedMeterState& state, kelvanto::RequestQueue& queue, QWidget* parent)
    : CToolWindow(parent), state_(state), queue_(queue) {
    setWindowTitle(QStringLiteral("Data Sampling"));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);

    // Only the period's arrows wrap around, and only they ignore the
    // keyboard's arrow keys.
    rateBox_ = new SamplingNumberBox(false, true, this);
    periodBox_ = new SamplingNumberBox(true, false, this);
    durationBox_ = new SamplingNumberBox(false, true, this);
    rateBox_->setObjectName(QStringLiteral("rate"));
    periodBox_->setObjectName(QStringLiteral("period"));
    durationBox_->setObjectName(QStringLiteral("duration"));
    rateUnit_ = newList(this);
    periodUnit_ = newList(this);
    durationUnit_ = newList(this);
    timeStamp_ = newList(this);
    durationUnit_->addItems(durationUnits());
    timeStamp_->addItems(timeStampItems());

    send_ = new QPushButton(QStringLiteral("&Send"), this);
    send_->setDefault(true);
    send_->setAutoDefault(true);
    connect(send_, &QPushButton::clicked, this, &CSamplingWindow::Send);
    connect(durationUnit_, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &CSamplingWindow::applyContinuousRule);

    auto* grid = new QGridLayout(this);
    grid->setHorizontalSpacing(8);
    const struct {
        const char* label;
        QWidget* box;
        QComboBox* list;
    } rows[] = {
        {"Sample Rate :", rateBox_, rateUnit_},
        {"Sample Period :", periodBox_, periodUnit_},
        {"Total Duration :", durationBox_, durationUnit_},
    };
    int r = 0;
    for (const auto& row : rows) {
        auto* label = new QLabel(QString::fromLatin1(row.label), this);
        label->setBuddy(row.box);
        grid->addWidget(label, r, 0);
        grid->addWidget(row.box, r, 1);
        grid->addWidget(row.list, r, 2);
        ++r;
    }
    auto* stampLabel = new QLabel(QStringLiteral("Time Stamp (Y/N) :"), this);
    stampLabel->setBuddy(timeStamp_);
    grid->addWidget(stampLabel, r, 0);
    grid->addWidget(timeStamp_, r, 1, 1, 2);
    ++r;
    grid->addWidget(send_, r, 0, 1, 3);
    // Tab goes along each row, the number and then its unit, as the window
    // is read.
    QWidget* order[] = {rateBox_, rateUnit_, periodBox_, periodUnit_, durationBox_, durationUnit_, timeStamp_, send_};
    for (std::size_t i = 1; i < std::size(order); ++i) setTabOrder(order[i - 1], order[i]);
    grid->setColumnStretch(2, 1);

    // The lists as wide as their longest (energy) entries from the start,
    // so the window does not change size with the head.
    rateUnit_->addItems(rateUnits(1));
    periodUnit_->addItems(periodUnits(1));
    adjustSize();
    rebuildUnitLists();
    showValues();
}

void CSamplingWindow::SetShown(bool shown) {
    // Opening fills the window; a window the user keeps open is only raised.
    // The main window re-shows its floating windows each time it is
    // activated or restored from minimised, and that must not wipe settings
    // the user is still typing.
    if (shown && !IsShown()) {
        rebuildUnitLists();
        showValues();
    }
    CToolWindow::SetShown(shown);
}

void CSamplingWindow::Open() {
    rebuildUnitLists();
    showValues();
    CToolWindow::SetShown(true);
}

void CSamplingWindow::LoadLayoutFields(const kelvanto::WindowLayout&) {
    rebuildUnitLists();
    showValues();
}

void CSamplingWindow::Refresh() { showValues(); }

void CSamplingWindow::rebuildUnitLists() {
    const int energyMode = state_.read([](const MeterState& m) { return m.energyMode; });
    rateUnit_->clear();
    rateUnit_->addItems(rateUnits(energyMode));
    periodUnit_->clear();
    periodUnit_->addItems(periodUnits(energyMode));
}

void CSamplingWindow::showValues() {
    const kelvanto::SamplingRecord s = state_.read([](const MeterState& m) { return m.sampling; });
    rateBox_->setNumberText(QString::number(s.sampleRate));
    periodBox_->setNumberText(QString::number(s.samplePeriod));
    durationBox_->setNumberText(QString::number(s.totalDuration));
    select(rateUnit_, s.sampleRateUnit);
    select(periodUnit_, s.samplePeriodUnit);
    select(durationUnit_, s.totalDurationUnit);
    timeStamp_->setCurrentIndex(s.timeStamp != 0 ? 1 : 0);
    applyContinuousRule();
}

void CSamplingWindow::applyContinuousRule() {
    durationBox_->setEnabled(durationUnit_->currentText() != QString::fromLatin1(kContinuous));
}

void CSamplingWindow::Send() {
    // An empty box reads as 0, no selection as -1; a disabled duration box
    // still sends what it holds. A text that is no 32-bit number would
    // otherwise go out as 0 and be stored as the meter's setting.
    for (SamplingNumberBox* box : {rateBox_, periodBox_, durationBox_}) {
        if (box->hasNumber()) continue;
        box->setFocus();
        box->selectAll();
        const QString text = QStringLiteral("Please enter a whole number from -2147483648 to 2147483647.");
        if (showMessage_)
            showMessage_(text);
        else
            QMessageBox::warning(this, windowTitle(), text);
        return;
    }
    const int32_t rate = rateBox_->number();
    const int32_t rateUnit = rateUnit_->currentIndex();
    const int32_t period = periodBox_->number();
    const int32_t periodUnit = periodUnit_->currentIndex();
    const int32_t duration = durationBox_->number();
    const int32_t durationUnit = durationUnit_->currentIndex();
    const int32_t timeStamp = timeStamp_->currentIndex();
    state_.modify([&](MeterState& m) {
        m.sampling.sampleRate = rate;
        m.sampling.sampleRateUnit = rateUnit;
        m.sampling.samplePeriod = period;
        m.sampling.samplePeriodUnit = periodUnit;
        m.sampling.totalDuration = duration;
        m.sampling.totalDurationUnit = durationUnit;
        m.sampling.timeStamp = timeStamp;
    });
    // Queued whether or not the link is open: a request left from a closed
    // link is dropped by the next connection.
    queue_.enqueue(kelvanto::MSG_SET_SAMPLING, rate,
                   kelvanto::Params{rateUnit, period, periodUnit, duration, durationUnit, timeStamp}, 30);
}
