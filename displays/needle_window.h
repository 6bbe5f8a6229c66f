#pragma once
// The "Tuning needle" window: the reading as the needle of an analog dial,
// ten times a second, for tuning a laser by eye. The dial runs from 0 (or
// minus the full scale) to the full scale of the meter's range or of the
// range picked from the window's own "Scale" menu, in that range's units.
#include <QPoint>
#include <QString>
#include <QTimer>
#include <functional>
#include <string>

#include "ui/tool_window.h"

class CAngleGauge;
class CommandHost;
class CommandRegistry;
class QMenu;
class QMenuBar;

class CNeedleWindow : public CToolWindow {
    Q_OBJECT
public:
    static constexpr int kUpdateMs = 100;

    explicit CNeedleWindow(CommandHost& host, QWidget* parent = nullptr);
    ~CNeedleWindow() override;

    void Start() override { StartNeedle(); }
    void StartNeedle();
    void UpdateNeedle(float reading);

    // Layout fields.
    int scaleSelection() const { return scaleSelection_; }
    void setScaleSelection(int index) { scaleSelection_ = index; }
    int symmetrical() const { return symmetrical_; }
    void setSymmetrical(int on) { symmetrical_ = on ? 1 : 0; }
    void SaveLayoutFields(kelvanto::WindowLayout& layout) const override;
    void LoadLayoutFields(const kelvanto::WindowLayout& layout) override;

    float needleValue() const { return needleValue_; }
    float needleFullScale() const { return needleFullScale_; }
    int currentRow() const { return currentRow_; }

    CAngleGauge* gauge() const { return gauge_; }
    // Whether the dial is following the reading on its timer.
    bool isTicking() const { return timer_.isActive(); }
    QMenuBar* optionsBar() const { return menuBar_; }
    CommandRegistry& commands() const { return *commands_; }

    // The "Scale" popup the context menu would show now: null while the
    // link is closed. The caller owns it.
    QMenu* buildContextMenu();
    using MenuRunner = std::function<void(QMenu*, const QPoint&)>;
    void setMenuRunner(MenuRunner runner) { menuRunner_ = std::move(runner); }

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void tick();
    void showReading(float reading, int meterRow, int32_t energyMode);

    CommandHost& host_;
    CAngleGauge* gauge_ = nullptr;
    QMenuBar* menuBar_ = nullptr;
    CommandRegistry* commands_ = nullptr;
    QTimer timer_;
    // Set by StartNeedle; the timer itself runs only while the dial can be seen.
    bool started_ = false;

    int scaleSelection_ = -1;
    int symmetrical_ = 0;
    float needleValue_ = 0;
    float needleFullScale_ = 0;
    std::string valueText_;
    std::string unitText_;
    int currentRow_ = -1;

    MenuRunner menuRunner_;
};
