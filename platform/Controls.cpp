#include "Controls.h"

#include "Trace.h"

#include <QAction>
#include <QApplication>
#include <QEventLoop>
#include <QFileDialog>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QPointer>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTimer>

// ---- TTrackBar

TTrackBar::TTrackBar(QWidget* parent) : QSlider(Qt::Horizontal, parent)
{
    setRange(0, 0);
    setTickPosition(QSlider::TicksBelow);
}

void TTrackBar::SetMax(int max)
{
    if (max < minimum())
        return;
    setMaximum(max); // pulls the position down when needed
}

QRect TTrackBar::thumb() const
{
    QStyleOptionSlider opt;
    initStyleOption(&opt);
    return thumb(opt);
}

QRect TTrackBar::thumb(const QStyleOptionSlider& opt) const
{
    return style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderHandle, this);
}

void TTrackBar::sliderChange(SliderChange change)
{
    // Playing a long file moves the position a little at every tick, and
    // the thumb often not at all: the bar is painted again only when it does.
    if (change == SliderValueChange && paintedThumb_.isValid() && thumb() == paintedThumb_)
        return;
    QSlider::sliderChange(change);
}

void TTrackBar::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    QStyleOptionSlider opt;
    initStyleOption(&opt);
    paintedThumb_ = thumb(opt);
    // The style would draw one line per tick; we draw them ourselves below.
    opt.subControls = QStyle::SC_SliderGroove | QStyle::SC_SliderHandle;
    style()->drawComplexControl(QStyle::CC_Slider, &opt, &painter, this);

    if (tickPosition() == QSlider::NoTicks)
        return;
    const int handleLength = style()->pixelMetric(QStyle::PM_SliderLength, &opt, this);
    const int span = qMax(0, width() - handleLength);
    const int x0 = handleLength / 2;
    const int top = height() - 6;
    const int bottom = height() - 2;
    painter.setPen(palette().color(QPalette::WindowText));

    const qint64 range = qint64(maximum()) - minimum();
    const qint64 ticks = range / frequency_ + 1;
    if (ticks > span) {
        // More ticks than pixels: every pixel column carries one.
        painter.fillRect(QRect(x0, top, span + 1, bottom - top + 1), painter.pen().color());
        return;
    }
    for (qint64 i = 0; i < ticks; ++i) {
        const int value = int(minimum() + i * frequency_);
        const int x = x0 + QStyle::sliderPositionFromValue(minimum(), maximum(), value, span);
        painter.drawLine(x, top, x, bottom);
    }
    // The last tick always marks the maximum.
    const int xMax = x0 + (range > 0 ? span : 0);
    painter.drawLine(xMax, top, xMax, bottom);
}

// ---- TStatusBar

QString TStatusPanel::Text() const { return label_->text(); }
void TStatusPanel::SetText(const QString& text) { label_->setText(text); }

TStatusBar::TStatusBar(QWidget* parent) : QStatusBar(parent)
{
    setSizeGripEnabled(false);
    setFocusPolicy(Qt::NoFocus);
}

void TStatusBar::addPanel(const QString& text, int width)
{
    // Only the last panel stretches: turn the previous last one fixed.
    if (lastPanel_) {
        removeWidget(lastPanel_);
        addWidget(lastPanel_, 0);
        lastPanel_->show();
    }
    auto* label = new QLabel(text, this);
    label->setMinimumWidth(width);
    label->setTextFormat(Qt::PlainText);
    addWidget(label, 1);
    lastPanel_ = label;
    panels_.add(label);
}

// ---- Menus

TMenuItem::TMenuItem(QAction* action, QMenu* submenu, QObject* owner)
    : QObject(owner), action_(action), submenu_(submenu)
{
    if (action_->text() == u"-") {
        action_->setText(QString());
        action_->setSeparator(true);
    }
    connect(action_, &QAction::toggled, this, [this](bool on) {
        if (on != checked_)
            action_->setChecked(checked_);
    });
}

QString TMenuItem::Caption() const { return action_->text(); }
bool TMenuItem::Checked() const { return checked_; }

void TMenuItem::SetChecked(bool checked)
{
    checked_ = checked;
    action_->setCheckable(checked);
    action_->setChecked(checked);
}

void TMenuItem::SetOnClick(TNotifyEvent handler)
{
    disconnect(onClick_);
    if (handler)
        onClick_ = connectHandler(action_, &QAction::triggered, this, std::move(handler));
}

TMainMenu::TMainMenu(QWidget* owner) : QObject(owner), bar_(new QMenuBar(owner))
{
    bar_->setNativeMenuBar(false);
    bar_->hide();
    bar_->setEnabled(false);
}

TMenuItem* TMainMenu::addItem(QMenu* parentMenu, const QString& caption, bool hasChildren)
{
    QMenu* submenu = nullptr;
    QAction* action = nullptr;
    if (hasChildren) {
        submenu = new QMenu(caption, bar_);
        action = submenu->menuAction();
    } else {
        action = new QAction(caption, bar_);
    }
    if (parentMenu)
        parentMenu->addAction(action);
    else
        bar_->addAction(action);
    return new TMenuItem(action, submenu, this);
}

// ---- TOpenDialog

namespace {

// A modal file dialog that hands over the chosen file before it goes: hiding
// it takes a couple of milliseconds, which the file's opening need not wait
// for. It closes once control is back in an event loop: after the caller's
// handler, or as that handler's message box shows.
class FileDialog final : public QFileDialog {
public:
    using QFileDialog::QFileDialog;

    // Shows the dialog with `offered` selected, if any; true once a file is
    // confirmed.
    bool choose(const QString& offered)
    {
        if (!offered.isEmpty())
            selectFile(offered);
        QEventLoop loop;
        loop_ = &loop;
        chosen_ = false;
        const QPointer<FileDialog> self(this);
        connect(this, &QObject::destroyed, &loop, &QEventLoop::quit);
        setWindowModality(Qt::ApplicationModal);
        show();
        loop.exec(QEventLoop::DialogExec);
        if (!self)
            return false;
        loop_ = nullptr;
        return chosen_;
    }

    // Between a confirmation and the dialog's going.
    bool closing() const { return closing_; }

protected:
    void done(int result) override
    {
        if (result == Accepted && loop_ && !chosen_) {
            chosen_ = true;
            closing_ = true;
            loop_->exit();
            QTimer::singleShot(0, this, [this] {
                closing_ = false;
                QFileDialog::done(Accepted);
            });
            return;
        }
        QFileDialog::done(result);
    }

    void hideEvent(QHideEvent* event) override
    {
        QFileDialog::hideEvent(event);
        // The list of name completions may still show, and it holds the
        // mouse: the window's next click would only close it. While the
        // dialog shows, no popup but its own can open.
        while (QWidget* popup = QApplication::activePopupWidget()) {
            if (!popup->close())
                break;
        }
        if (loop_)
            loop_->exit();
    }

private:
    QEventLoop* loop_ = nullptr;
    bool chosen_ = false;
    bool closing_ = false;
};

} // namespace

TOpenDialog::TOpenDialog(QWidget* owner) : QObject(owner), owner_(owner) {}

bool TOpenDialog::Execute()
{
    if (!answer_.isEmpty()) {
        fileName_ = std::exchange(answer_, QString());
        return true;
    }
    if (onShow_)
        onShow_(this);
    // Made once and shown again: Qt keeps some 20 kB for every file dialog
    // made and let go (the pixmaps of its icons stay in the pixmap cache,
    // among others), which would add up as a person opens file after file.
    // One still going after the last confirmation, when Execute comes again
    // before control was back in an event loop, goes once it has closed, and
    // a new one takes its place.
    if (auto* going = static_cast<FileDialog*>(dialog_.data()); going && going->closing()) {
        connect(going, &QDialog::finished, going, &QObject::deleteLater);
        dialog_ = nullptr;
    }
    if (!dialog_) {
        auto* made = new FileDialog(owner_);
        made->setFileMode(QFileDialog::ExistingFile);
        made->setAcceptMode(QFileDialog::AcceptOpen);
        dialog_ = made;
    }
    const bool chosen = static_cast<FileDialog*>(dialog_.data())->choose(fileName_);
    trace::mark("window", "file chosen");
    if (!chosen || !dialog_)
        return false;
    const QStringList files = dialog_->selectedFiles();
    if (files.isEmpty())
        return false;
    fileName_ = files.first();
    return true;
}

// ---- TTimer

TTimer::TTimer(QObject* owner) : QObject(owner), timer_(new QTimer(this))
{
    timer_->setInterval(1000);
}

void TTimer::SetOnTimer(TNotifyEvent handler)
{
    disconnect(onTimer_);
    if (handler)
        onTimer_ = connectHandler(timer_, &QTimer::timeout, this, std::move(handler));
}

int TTimer::Interval() const { return timer_->interval(); }
void TTimer::SetInterval(int ms) { timer_->setInterval(ms); }
bool TTimer::Enabled() const { return timer_->isActive(); }

void TTimer::SetEnabled(bool enabled)
{
    if (enabled)
        timer_->start();
    else
        timer_->stop();
}
