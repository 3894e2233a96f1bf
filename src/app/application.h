// Start-up and shutdown of the window program.
#pragma once

namespace sonavo::app {

// The program's entry: creates the process-wide objects, registers the exit routine,
// attaches the skin, opens the main window and runs the message loop. The process ends
// through the toolkit's EndProgram, which runs the exit routine once.
//
// The hidden options for scripts and tests are in app/automation.h.
int RunApplication(int argc, char** argv);

} // namespace sonavo::app
