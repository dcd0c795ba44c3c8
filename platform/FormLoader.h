#pragma once

#include "Form.h"

#include <QString>

#include <map>

// The handlers a window definition may bind events to, by name.
using FormHandlers = std::map<QString, TNotifyEvent>;

// Builds `form`'s settings, components, menus and event bindings from
// `definition`, the path of a JSON window definition: the window's keys and
// its components in creation order. Every key is applied or the load fails:
// throws Exception naming the key and the object for a key the loader does
// not apply, a value it does not support or of the wrong type, an unknown
// class, component or handler; and when the file is unreadable or damaged.
void LoadForm(TForm& form, const QString& definition, const FormHandlers& handlers);
