#pragma once
// From the started server to the end of the process: the window, the wait, clean-up, exit.

#include "app/app.h"
#include "app/startup.h"

namespace vemora {

// Serves until the window closes or the server ends; returns the exit status.
int runUntilDone(App& app, const runtimeValues& values);

}  // namespace vemora
