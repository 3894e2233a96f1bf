// Starting other programs: always an argument vector, never a shell.
#pragma once

#include <string>
#include <vector>

namespace sonavo::os {

struct ProcessResult {
    bool started = false;
    int exitCode = -1; // -1 when it did not start or did not end normally
};

// Standard input from /dev/null, standard output and error read and dropped until the
// child ends. Arguments are GBK; they reach the child as UTF-8. The child leads a process
// group of its own and is registered while it runs, so EndLeftovers (os/leftovers.h) ends it
// and whatever it started.
ProcessResult RunConsoleProgram(const std::vector<std::string>& argv);

// Starts the program detached (its own session); with wait, returns when it ended.
bool RunProgram(const std::vector<std::string>& argv, bool wait);

} // namespace sonavo::os
