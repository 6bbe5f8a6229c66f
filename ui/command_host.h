#pragma once
// What the command groups (scale, settings, acquisition commands) need from
// the main window. CMainFrame implements it; tests may implement it too.
#include <QString>

#include "link/meter_state.h"
#include "link/request_queue.h"

class QWidget;
class CValueDialog;
class CommandRegistry;

class CommandHost {
public:
    virtual ~CommandHost() = default;
    virtual kelvanto::RequestQueue& queue() = 0;
    virtual kelvanto::SharedMeterState& meterState() = 0;
    // The serial port has an open handle.
    virtual bool isConnected() const = 0;
    // Owner of prompts and message boxes.
    virtual QWidget* hostWindow() = 0;
    // A message box owned by the main window with the application title as
    // caption and an OK button; returns when the user closed it.
    virtual void showMessage(const QString& text) = 0;
    virtual CValueDialog& valueDialog() = 0;
    virtual CommandRegistry& commands() = 0;
};
