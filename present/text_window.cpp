#include "present/text_window.h"

#include <QAction>
#include <QPalette>
#include <QFontMetrics>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QStringList>
#include <QTextDocument>
#include <QVBoxLayout>
#include <algorithm>
#include <limits>
#include <cmath>

#include "ui/cp1252_text.h"
#include "ui/stale_reading.h"
#include "settings/settings_file.h"

namespace {

// The page's "\r\n" line ends as the text box wants them, without the last
// one (which would only add an empty line to scroll to).
QString displayText(const std::string& bytes) {
    QString text = fromCp1252(bytes);
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    if (text.endsWith(QLatin1Char('\n'))) text.chop(1);
    return text;
}

// Beyond any screen; keeps a damaged layout file from asking the font
// engine for a glyph billions of pixels tall.
constexpr int kMaxDrawnFontSize = 2000;

// A font whose lines are `height` pixels tall (ascent plus descent), as a
// positive logical-font height asks; the rest of `base` is kept.
QFont fontOfLineHeight(const QFont& base, int height) {
    QFont font(base);
    const int h = std::clamp(height, 1, kMaxDrawnFontSize);
    font.setPixelSize(h);
    const int line = QFontMetrics(font).height();
    if (line > 0 && line != h) font.setPixelSize(std::max(1, static_cast<int>(std::lround(double(h) * h / line))));
    return font;
}

}  // namespace

CTextWindow::CTextWindow(const QString& caption, const std::string& typicalPage, QWidget* parent)
    : CToolWindow(parent) {
    setWindowTitle(caption);
    // A small-caption tool window with a close box and a sizing border.
    setWindowFlags(Qt::Tool | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setSizeGripEnabled(false);

    QFont start(QStringLiteral("Arial"));
    start.setStyleHint(QFont::SansSerif);
    start.setWeight(QFont::Normal);
    start.setItalic(false);
    start.setUnderline(false);
    start.setStrikeOut(false);
    font_ = fontOfLineHeight(start, kStartFontSize);

    menuBar_ = new QMenuBar(this);
    menuBar_->setNativeMenuBar(false);
    fontMenu_ = menuBar_->addMenu(QStringLiteral("Font"));
    fontUp_ = fontMenu_->addAction(QStringLiteral("UP"));
    fontDown_ = fontMenu_->addAction(QStringLiteral("Down"));
    connect(fontUp_, &QAction::triggered, this, &CTextWindow::FontUp);
    connect(fontDown_, &QAction::triggered, this, &CTextWindow::FontDown);

    edit_ = new QPlainTextEdit(this);
    edit_->setObjectName(QStringLiteral("page"));
    edit_->setReadOnly(true);
    edit_->setLineWrapMode(QPlainTextEdit::NoWrap);
    edit_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    edit_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    edit_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);

    auto* layout = new QVBoxLayout(this);
    layout->setMenuBar(menuBar_);
    layout->setContentsMargins(0, kEditTop, kEditRightGap, 0);
    layout->setSpacing(0);
    layout->addWidget(edit_);

    ApplyFont();

    // Open large enough for the whole usual page at the start font.
    const QStringList lines = displayText(typicalPage).split(QLatin1Char('\n'));
    const QFontMetrics fm(font_);
    int textWidth = 0;
    for (const QString& line : lines) textWidth = std::max(textWidth, fm.horizontalAdvance(line));
    const int margin = static_cast<int>(std::ceil(edit_->document()->documentMargin()));
    const int frame = 2 * edit_->frameWidth() + 2 * margin;
    const int width = textWidth + frame + edit_->verticalScrollBar()->sizeHint().width() + kEditRightGap + fm.averageCharWidth();
    const int height = menuBar_->sizeHint().height() + kEditTop + frame + fm.lineSpacing() * static_cast<int>(lines.size()) +
                       fm.descent();
    resize(width, height);
}

void CTextWindow::Start() {
    connect(&timer_, &QTimer::timeout, this, &CTextWindow::OnTick, Qt::UniqueConnection);
    timer_.start(kRefreshPeriodMs);
}

void CTextWindow::Refresh() { ApplyFont(); }

void CTextWindow::FontUp() {
    // No upper limit but the integer's own (drawing caps the font it makes).
    if (fontSize_ <= std::numeric_limits<int>::max() - kFontStep) fontSize_ += kFontStep;
    Refresh();
}

void CTextWindow::FontDown() {
    // An odd size (from a layout file) stops at the floor too, not below it.
    if (fontSize_ > kMinFontSize) fontSize_ = std::max(kMinFontSize, fontSize_ - kFontStep);
    Refresh();
}

void CTextWindow::ApplyFont() {
    if (fontSize_ != appliedFontSize_) {
        font_ = fontOfLineHeight(font_, fontSize_);
        appliedFontSize_ = fontSize_;
    }
    edit_->setFont(font_);
}

void CTextWindow::setPage(const std::string& bytes) {
    if (pageSet_ && bytes == shownBytes_) return;
    QScrollBar* v = edit_->verticalScrollBar();
    QScrollBar* h = edit_->horizontalScrollBar();
    const int top = v->value();
    const int left = h->value();
    edit_->setPlainText(displayText(bytes));
    v->setValue(top);
    h->setValue(left);
    shownBytes_ = bytes;
    pageSet_ = true;
}

void CTextWindow::setPageStale(bool stale) {
    if (stale == pageStale_) return;
    pageStale_ = stale;
    QPalette palette = edit_->palette();
    palette.setColor(QPalette::Text, stale ? staleInk() : this->palette().color(QPalette::Text));
    edit_->setPalette(palette);
}

QString CTextWindow::pageText() const { return edit_->toPlainText(); }

void CTextWindow::SaveLayoutFields(kelvanto::WindowLayout& layout) const {
    layout.fontSize = fontSize_;
}

void CTextWindow::LoadLayoutFields(const kelvanto::WindowLayout& layout) {
    fontSize_ = layout.fontSize;
}
