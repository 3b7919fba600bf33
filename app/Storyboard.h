// The program's window: what the main storyboard holds on a device. It makes
// the panel's layer and a ViewController with the real services (the main
// queue, SDL2_mixer, the user defaults, the browser for store links) and runs
// the application loop with them.
#pragma once

#include <chrono>
#include <string>

#include "app/support/Watchdog.h"
#include "platform/foundation/Error.h"
#include "platform/store/store.h"
#include "platform/ui/Main.h"

namespace app {

// Runs the program in a window until the user quits. An error means no window
// could be opened (nothing ran). A turn stalled for `watchdogLimit`, or
// the display lost, ends the process with the settings written (see
// app::Watchdog, ui::LostDisplay).
foundation::Result<int> runWindowed(const ui::RunHooks& hooks = {},
                                    std::chrono::milliseconds watchdogLimit = Watchdog::kLimit);

// Opens a store link in the user's browser; a link that did not open is
// logged with the reason (said by the thread that awaited the opener).
void openStoreLink(store::LinkOpener& opener, const std::string& link);

}  // namespace app
