#pragma once

// What the engine gives up once its media system is up and before it reads
// any file a person chose: a decoder that a crafted file takes over can read
// the system's folders and the file it was handed, but no other file of the
// person's; it can neither write nor reach the network, a session bus or a
// sound server, nor start a program.

#include <string>

namespace Sandbox {

// Each call holds for the rest of the process's life. A layer the kernel
// lacks is reported once on stderr, and the rest still goes up. Each returns
// what it did, for a person.

// No writes anywhere in the file system, and reads only in the system's
// folders. Holds for the calling thread and the threads it makes from now
// on: call it while the process has no other.
std::string forbidWrites();
// No network, no io_uring, no programs started; for every thread.
std::string forbidNetworkAndPrograms();

} // namespace Sandbox
