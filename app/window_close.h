// What a window manager sends when the user closes a window: for tests that
// close the toy's window as a user does, from another X client.
#pragma once

#include <string>

namespace app_test {

// Sends window `window` on X display `display` the WM_DELETE_WINDOW message
// of the WM_PROTOCOLS it takes part in; false when the display cannot be
// opened or the message was not sent.
bool closeAsWindowManager(const std::string& display, unsigned long window);

}  // namespace app_test
