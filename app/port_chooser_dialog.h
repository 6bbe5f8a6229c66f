#pragma once
// Choosing and opening the meter's serial port: the "Select Serial Com port"
// dialog with its editable list of the machine's ports, the port remembered
// in the user's profile, and the open by name used for a port given on the
// command line. One instance lives with the main window for the whole run.
#include <QDialog>
#include <QHash>
#include <QString>
#include <QStringList>
#include <functional>
#include <string>

#include "link/serial_port.h"

class QComboBox;
class QPushButton;

class PortChooserDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr int kBaudRate = 115200;
    static constexpr int kMaxListedPorts = 20;

    using PortLister = std::function<QStringList()>;
    // What the system knows of each port (maker, product, USB ids), by name.
    using PortDescriber = std::function<QHash<QString, QString>()>;
    // A failed open's message: the port's error text, and below it what to
    // do about it.
    using MessageFunction = std::function<void(const QString& text, const QString& informative)>;

    explicit PortChooserDialog(kelvanto::SerialPort& port, QWidget* parent = nullptr);

    // Where the list of ports comes from (the machine's serial ports unless
    // a test says otherwise) and how failures are told to the user.
    void setPortLister(PortLister lister) { lister_ = std::move(lister); }
    void setPortDescriber(PortDescriber describer) { describer_ = std::move(describer); }
    void setMessageFunction(MessageFunction show) { showMessage_ = std::move(show); }

    // The machine's serial ports by name, at most 20, and their descriptions
    // (the same as kelvanto-cli ports prints).
    static QStringList machinePorts();
    static QHash<QString, QString> machinePortDescriptions();
    // The item role that holds a port's description; the item text stays
    // the port name, so the edit field and the remembered port are names.
    static constexpr int kDescriptionRole = Qt::UserRole + 1;

    // Fills the list and preselects the remembered port (compared without
    // regard to case; a remembered path that is not listed is put in the
    // field as text), or the first entry when none is remembered. After a
    // failed open the name that failed is put back instead, to be mended.
    void loadPorts();
    // Runs the dialog modally; Accepted only when the chosen port was opened.
    int run();
    // Opens the named port without the dialog; the name is not remembered.
    bool openByName(const QString& name);

    void setBaudRate(int baud) { baudRate_ = baud; }
    int baudRate() const { return baudRate_; }
    QString portName() const { return portName_; }
    // The port name while the port is open, "No Comm" otherwise.
    QString portNameText() const;
    QComboBox* portList() const { return combo_; }

    // The port remembered in the profile (section "SerialCom", entry "Com").
    static QString rememberedPort();
    static void rememberPort(const QString& name);

    // What a failed open tells the user: the port's error text as it is,
    // then, as the box's informative text, the port and the reason in
    // kelvanto-cli's words, with who owns the port or the group to join
    // when access was denied.
    static QString openFailureText(const kelvanto::SerialPort& port, const std::string& devicePath);
    static QString openFailureAdvice(const kelvanto::SerialPort& port, const std::string& devicePath);
    // That line, or an empty text when err is not a permission failure.
    static QString permissionHint(int err, const std::string& devicePath);

public slots:
    void accept() override;

protected:
    // The field has the focus whenever the dialog opens, its text selected:
    // typing replaces it, Enter means OK.
    void showEvent(QShowEvent* event) override;

private:
    bool openPort(const QString& name);

    kelvanto::SerialPort& port_;
    PortLister lister_;
    PortDescriber describer_;
    MessageFunction showMessage_;
    int baudRate_ = kBaudRate;
    QString portName_;
    // The name whose open failed, offered again at the next run.
    QString failedName_;
    QComboBox* combo_ = nullptr;
    QPushButton* okButton_ = nullptr;
};
