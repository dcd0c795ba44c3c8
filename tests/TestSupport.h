#pragma once

// Helpers shared by the behaviour tests.

#include "Application.h"
#include "MediaPlayer.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

namespace test {

// The application object the code under test expects, titled as the program
// titles it, with all sound played into a fake sink that runs in real time.
inline std::unique_ptr<TApplication> startApplication()
{
    TMediaPlayer::useFakeAudioSink(true);
    auto app = std::make_unique<TApplication>();
    Application->SetTitle(QStringLiteral("Мелодин"));
    return app;
}

// A form built as the application builds one: constructed, published in
// `reference` (Form1 for the main window), its creation handler run. On the
// way out `reference` is cleared before the form goes.
template <class F>
class ScopedForm {
public:
    explicit ScopedForm(F*& reference) : reference_(reference), form_(std::make_unique<F>())
    {
        reference_ = form_.get();
        try {
            form_->DoCreate();
        } catch (...) {
            reference_ = nullptr;
            throw;
        }
    }
    ~ScopedForm() { reference_ = nullptr; }
    ScopedForm(const ScopedForm&) = delete;
    ScopedForm& operator=(const ScopedForm&) = delete;

    F& operator*() const { return *form_; }
    F* operator->() const { return form_.get(); }

private:
    F*& reference_;
    std::unique_ptr<F> form_;
};

// The folder the media fixture wrote (see make-media.sh).
inline QString media(const QString& name = {})
{
    const QString dir = qEnvironmentVariable("MELODIN_TEST_MEDIA");
    return name.isEmpty() ? dir : QDir(dir).filePath(name);
}

// Waits, while the code under test runs its own event loop, for a visible
// top-level widget of type W that was not yet shown when this was made, and
// acts on it once.
template <class W>
class WhenShown {
public:
    explicit WhenShown(std::function<void(W*)> act) : act_(std::move(act))
    {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (widget->isVisible())
                before_.push_back(widget);
        timer_.setInterval(5);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                auto* w = qobject_cast<W*>(widget);
                if (w && w->isVisible() && std::find(before_.begin(), before_.end(), w) == before_.end()) {
                    timer_.stop();
                    ++count_;
                    act_(w);
                    return;
                }
            }
        });
        timer_.start();
    }
    int count() const { return count_; }

private:
    std::function<void(W*)> act_;
    std::vector<QWidget*> before_;
    QTimer timer_;
    int count_ = 0;
};

// What a message box showed.
struct BoxSeen {
    QString text;
    QString title;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
    Qt::WindowModality modality = Qt::NonModal;
    bool operator==(const BoxSeen&) const = default;
};

// Records the next message box and answers it with `answer`.
class AnswerBox : public WhenShown<QMessageBox> {
public:
    explicit AnswerBox(QMessageBox::StandardButton answer = QMessageBox::Ok)
        : WhenShown<QMessageBox>([this, answer](QMessageBox* box) {
              seen.text = box->text();
              seen.title = box->windowTitle();
              seen.icon = box->icon();
              seen.buttons = box->standardButtons();
              seen.modality = box->windowModality();
              box->button(answer) ? box->button(answer)->click() : box->reject();
          })
    {
    }
    BoxSeen seen;
};

} // namespace test
