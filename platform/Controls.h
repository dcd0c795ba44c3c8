#pragma once

// Thin controls over Qt widgets, with the operations the window's handlers use.
// Property reads are Name(), writes SetName(value).

#include "Events.h"

#include <QCheckBox>
#include <QPointer>
#include <QSlider>
#include <QStatusBar>
#include <QString>
#include <QWidget>

#include <vector>

class QAction;
class QFileDialog;
class QLabel;
class QMenu;
class QMenuBar;
class QStyleOptionSlider;
class QTimer;

class TCheckBox : public QCheckBox {
    Q_OBJECT
public:
    using QCheckBox::QCheckBox;
    QString Caption() const { return text(); }
    void SetCaption(const QString& caption) { setText(caption); }
    bool Checked() const { return isChecked(); }
    void SetChecked(bool checked) { setChecked(checked); }
};

// A horizontal track bar. The range never inverts: a maximum below the
// minimum is ignored, and the position is always pulled into the range.
// Tick marks cost the same to paint whatever the range: at most one per pixel.
class TTrackBar : public QSlider {
    Q_OBJECT
public:
    explicit TTrackBar(QWidget* parent = nullptr);
    int Min() const { return minimum(); }
    int Max() const { return maximum(); }
    void SetMax(int max);
    int Position() const { return value(); }
    void SetPosition(int position) { setValue(position); }
    int Frequency() const { return frequency_; }
    void SetFrequency(int frequency) { frequency_ = qMax(1, frequency); update(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void sliderChange(SliderChange change) override;

private:
    QRect thumb() const;
    QRect thumb(const QStyleOptionSlider& opt) const;

    int frequency_ = 1;
    QRect paintedThumb_;
};

class TStatusPanel {
public:
    explicit TStatusPanel(QLabel* label) : label_(label) {}
    QString Text() const;
    void SetText(const QString& text);

private:
    QLabel* label_;
};

class TStatusPanels {
public:
    TStatusPanel* Items(int index) { return &panels_.at(static_cast<size_t>(index)); }
    int Count() const { return static_cast<int>(panels_.size()); }
    void add(QLabel* label) { panels_.emplace_back(label); }

private:
    std::vector<TStatusPanel> panels_;
};

// A status bar of panels; the last one runs on to the right edge.
class TStatusBar : public QStatusBar {
    Q_OBJECT
public:
    explicit TStatusBar(QWidget* parent = nullptr);
    TStatusPanels* Panels() { return &panels_; }
    void addPanel(const QString& text, int width);

private:
    TStatusPanels panels_;
    QLabel* lastPanel_ = nullptr;
};

// One menu entry: a command, a separator, or a submenu.
class TMenuItem : public QObject {
    Q_OBJECT
public:
    // `action` is the item's entry; `submenu` is set for an item with children.
    TMenuItem(QAction* action, QMenu* submenu, QObject* owner);
    QAction* action() const { return action_; }
    QMenu* submenu() const { return submenu_; }
    QString Caption() const;
    bool Checked() const;
    // The check mark is fixed: choosing the item never toggles it.
    void SetChecked(bool checked);
    // Replaces the handler of a click or the item's shortcut.
    void SetOnClick(TNotifyEvent handler);

private:
    QAction* action_;
    QMenu* submenu_;
    bool checked_ = false;
    QMetaObject::Connection onClick_;
};

// A main menu: its own menu bar, shown only while attached to a form.
// Detached, its bar is hidden and disabled, so its shortcuts do not answer.
class TMainMenu : public QObject {
    Q_OBJECT
public:
    explicit TMainMenu(QWidget* owner);
    QMenuBar* bar() const { return bar_; }
    // Adds an item under `parentMenu` (the bar itself when null).
    TMenuItem* addItem(QMenu* parentMenu, const QString& caption, bool hasChildren);

private:
    QMenuBar* bar_;
};

class TOpenDialog : public QObject {
    Q_OBJECT
public:
    explicit TOpenDialog(QWidget* owner);
    // Shows the modal open-file dialog; true when the user confirmed a file.
    bool Execute();
    // The next Execute confirms `path` at once, showing nothing: a file
    // dropped on the window is chosen as if in the dialog.
    void AnswerNextWith(const QString& path) { answer_ = path; }
    const QString& FileName() const { return fileName_; }
    void SetFileName(const QString& fileName) { fileName_ = fileName; }
    // Called just before the dialog shows.
    void SetOnShow(TNotifyEvent handler) { onShow_ = std::move(handler); }

private:
    QWidget* owner_;
    QPointer<QFileDialog> dialog_;
    QString fileName_;
    QString answer_;
    TNotifyEvent onShow_;
};

class TTimer : public QObject {
    Q_OBJECT
public:
    explicit TTimer(QObject* owner);
    int Interval() const;
    void SetInterval(int ms);
    bool Enabled() const;
    void SetEnabled(bool enabled);
    // Replaces the tick handler; an empty one leaves the ticks unheard.
    void SetOnTimer(TNotifyEvent handler);

private:
    QTimer* timer_;
    QMetaObject::Connection onTimer_;
};
