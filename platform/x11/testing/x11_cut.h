#pragma once
// A seam for tests: cuts the process's connection to its X server right after the Nth time it sends
// something there (a connection's set-up, an extension's query or version, any request Xlib or xcb
// flushes), whichever connection and library sends it; the answer then never comes. A backend's
// start run with N = 1, 2, 3... meets its server's going at each of its questions.

#include <functional>

namespace platform::x11::testing {

// After the `n`th send to an X server from now (1: the next one), `cut` is called with the socket
// (on the thread that sent), once. 0 disarms.
void cutAfterSend(int n, std::function<void(int socket)> cut);
// Sends to an X server counted since the last cutAfterSend.
int sendsSeen();
// Shuts the socket down, as abandonConnections does.
void shutDown(int socket);

}  // namespace platform::x11::testing
