#include "Events.h"

#include <QCoreApplication>

#include <deque>
#include <exception>
#include <memory>

namespace {
ErrorReporter& installedReporter()
{
    static ErrorReporter installed;
    return installed;
}

// UI thread only, like every handler.
int handlersRunning = 0;
int outsideWaits = 0;
// What came while a handler waited, in the order it came.
std::deque<std::function<void()>> held;

void runHeld()
{
    while (!held.empty() && outsideWaits == 0 && handlersRunning == 0) {
        const std::function<void()> next = std::move(held.front());
        held.pop_front();
        next();
    }
}

void showNow(const Exception& e)
{
    // A copy: the box runs an event loop, in which the application may go.
    if (const ErrorReporter show = installedReporter())
        show(e);
}
} // namespace

void SetErrorReporter(ErrorReporter reporter)
{
    installedReporter() = std::move(reporter);
}

void ReportException(const Exception& e)
{
    if (dynamic_cast<const EAbort*>(&e))
        return;
    if (outsideWaits > 0) {
        held.push_back([message = e.Message()] { showNow(Exception(message)); });
        return;
    }
    showNow(e);
}

void Dispatch(const std::function<void()>& handler) noexcept
{
    if (outsideWaits > 0) {
        held.push_back([handler] { Dispatch(handler); });
        return;
    }
    ++handlersRunning;
    try {
        handler();
    } catch (const Exception& e) {
        ReportException(e);
    } catch (const std::exception& e) {
        ReportException(Exception(QString::fromUtf8(e.what())));
    } catch (...) {
        ReportException(Exception());
    }
    --handlersRunning;
    runHeld();
}

OutsideWait::OutsideWait() { ++outsideWaits; }

OutsideWait::~OutsideWait()
{
    // Outside any handler (a test, a destructor) nothing else runs them.
    if (--outsideWaits == 0 && handlersRunning == 0 && !held.empty() && QCoreApplication::instance())
        QMetaObject::invokeMethod(QCoreApplication::instance(), &runHeld, Qt::QueuedConnection);
}

void OutsideWait::keepWindowAlive()
{
    // Window system events (exposure, the window manager's ping) and posted
    // events only: input waits in its queue, the engine's socket and the
    // timers wait for the handler to return, and whatever handler or error
    // box the posted events start waits in `held`.
    if (QCoreApplication::instance())
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents | QEventLoop::ExcludeSocketNotifiers
                                        | QEventLoop::X11ExcludeTimers);
}
