#include "Application.h"

#include "Form.h"
#include "MediaPlayer.h"
#include "Mpris.h"
#include "Trace.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QTimer>

TApplication* Application = nullptr;

namespace {
// The desktop's media controls learn of the player a moment after the
// window is up: connecting to the session bus is not on the way to the
// first paint.
constexpr int kPublishAfterShownMs = 500;

// The program reads no command line: Qt gets a fixed one of its own.
int qtArgc = 1;
char qtArg0[] = "melodin";
char* qtArgv[] = {qtArg0, nullptr};

// Marks the moment a key that may confirm a dialog arrives, when measuring.
class ReturnKeyTracer : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::KeyPress) {
            const auto* key = static_cast<QKeyEvent*>(event);
            if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && !key->isAutoRepeat())
                trace::mark("window", "Return pressed");
        }
        return false;
    }
};
} // namespace

TApplication::TApplication()
{
    if (!QApplication::instance())
        ownApp_ = std::make_unique<QApplication>(qtArgc, qtArgv);
    Application = this;
    SetErrorReporter([this](const Exception& e) { ShowException(e); });
}

TApplication::~TApplication()
{
    forms_.clear();
    if (Application == this) {
        Application = nullptr;
        SetErrorReporter({});
    }
}

void TApplication::Initialize()
{
    // Docks and task bars match the window to its desktop entry (and icon)
    // by this name; on X11 the window class "melodin" says the same.
    QGuiApplication::setDesktopFileName(QStringLiteral("org.melodin.Melodin"));
    // The main form's close ends the loop, not the last window closed
    // (an error box may still be open then).
    QApplication::setQuitOnLastWindowClosed(false);
    if (trace::enabled())
        qApp->installEventFilter(new ReturnKeyTracer(qApp));
}

void TApplication::adopt(std::unique_ptr<TForm> form)
{
    if (!mainForm_) {
        mainForm_ = form.get();
        QObject::connect(mainForm_, &TForm::closed, [] { QCoreApplication::exit(0); });
    }
    forms_.push_back(std::move(form));
}

void TApplication::runCreateHandler(TForm* form)
{
    form->DoCreate();
}

void TApplication::Run()
{
    if (!mainForm_)
        return;
    mainForm_->Show();
    QTimer::singleShot(kPublishAfterShownMs, mainForm_, [form = mainForm_] {
        if (auto* player = form->findChild<TMediaPlayer*>())
            (new MprisService(form, player))->publish();
    });
    QApplication::exec();
}

QString ErrorBoxText(const QString& message)
{
    if (!message.isEmpty() && message.back() > u'.')
        return message + u'.';
    return message;
}

void TApplication::ShowException(const Exception& e)
{
    QMessageBox box(QMessageBox::Critical, title_, ErrorBoxText(e.Message()), QMessageBox::Ok);
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
}
