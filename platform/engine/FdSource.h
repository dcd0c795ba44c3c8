#pragma once

// The engine reads the files a person chose only through descriptors the
// window opened and handed over: a source element for melodin-fd://N.

#include <string>

namespace FdSource {

// Makes melodin-fd:// addresses playable. After GStreamer has started.
void registerElement();
// The address of descriptor `fd`, which stays the caller's to close.
std::string uri(int fd);

} // namespace FdSource
