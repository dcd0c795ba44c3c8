#pragma once

// The bottom of the platform: what an event handler is, how every event
// reaches one, and where an error goes that nobody caught.

#include "Exceptions.h"

#include <QObject>
#include <QPointer>

#include <functional>

using TObject = QObject;
// An event handler: receives the component that raised the event.
using TNotifyEvent = std::function<void(TObject* Sender)>;

// Runs an event handler. Nothing it throws may unwind into Qt's event loop:
// EAbort is dropped, any other error goes to ReportException and the caller
// goes on. A handler that comes while another waits (see OutsideWait) runs
// once that one has returned, so `handler` must own what it uses.
void Dispatch(const std::function<void()>& handler) noexcept;

// Shows the error box for `e`, as Dispatch does for an error a handler
// throws (an EAbort shows nothing). UI thread only; errors found elsewhere
// are queued to it. During an OutsideWait the box waits with the handlers.
void ReportException(const Exception& e);

// A handler waiting on the UI thread for something outside the program (the
// media engine). While one lasts, keepWindowAlive() lets the window repaint
// and answer the window manager; input stays queued, and handlers and errors
// that come meanwhile wait until the handler that waits has returned:
// handlers never run inside one another.
class OutsideWait {
public:
    OutsideWait();
    ~OutsideWait();
    OutsideWait(const OutsideWait&) = delete;
    OutsideWait& operator=(const OutsideWait&) = delete;
    void keepWindowAlive();
};

// How ReportException shows an error. The application object, which sits
// above this layer, installs its error box here and removes it when it goes;
// with none installed errors are dropped.
using ErrorReporter = std::function<void(const Exception&)>;
void SetErrorReporter(ErrorReporter reporter);

// Fires `handler` with `sender` whenever `source` emits `signal`, through
// Dispatch. The connection ends with `sender`. Every component that raises
// an event (menu items, timers) connects its handler here.
template <class Source, class Signal>
QMetaObject::Connection connectHandler(const Source* source, Signal signal, TObject* sender,
                                       TNotifyEvent handler)
{
    return QObject::connect(source, signal, sender, [sender, handler = std::move(handler)] {
        Dispatch([sender = QPointer<TObject>(sender), handler] {
            if (sender)
                handler(sender);
        });
    });
}
