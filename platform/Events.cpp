#include "Events.h"

#include <exception>

namespace {
ErrorReporter& installedReporter()
{
    static ErrorReporter installed;
    return installed;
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
    // A copy: the box runs an event loop, in which the application may go.
    if (const ErrorReporter show = installedReporter())
        show(e);
}

void Dispatch(const std::function<void()>& handler) noexcept
{
    try {
        handler();
    } catch (const Exception& e) {
        ReportException(e);
    } catch (const std::exception& e) {
        ReportException(Exception(QString::fromUtf8(e.what())));
    } catch (...) {
        ReportException(Exception());
    }
}
