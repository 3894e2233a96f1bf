// Start-up and shutdown of the window program.
#pragma once

namespace sonavo::app {

// The program's entry: creates the process-wide objects, registers the exit routine,
// attaches the skin, opens the main window and runs the message loop. The process ends
// through the toolkit's EndProgram, which runs the exit routine once.
//
// Hidden options for scripts and tests:
//   --screenshot FILE  render the main window to a PNG file and end (no update check)
//   --click NAME       click the named button once the window is shown
//   --close            close the main window once it is shown
//   --when-exists FILE --click and --close wait until FILE exists (at most a minute)
int RunApplication(int argc, char** argv);

} // namespace sonavo::app
