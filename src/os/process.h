// Starting other programs: always an argument vector, never a shell.
#pragma once

#include <stop_token>
#include <string>
#include <vector>

namespace sonavo::os {

struct ProcessResult {
    bool started = false;
    bool stopped = false; // a stop ended it before it ended by itself
    int exitCode = -1;    // -1 when it did not start or did not end normally
};

// Standard input from /dev/null, standard output and error read and dropped until the
// child ends. Arguments are GBK; they reach the child as UTF-8. The child leads a process
// group of its own and is registered while it runs, so EndLeftovers (os/leftovers.h) ends it
// and whatever it started.
// A stop kills the child's whole process group and returns once the child is reaped, at once
// (a stop asked for before the start starts nothing). descriptor3, when given, is an open
// descriptor the child gets as its descriptor 3 (e.g. an output file it reaches as
// /proc/self/fd/3, whatever has happened to the file's name meanwhile).
ProcessResult RunConsoleProgram(const std::vector<std::string>& argv, std::stop_token stop = {},
                                int descriptor3 = -1);

// Starts the program detached (its own session); with wait, returns when it ended.
bool RunProgram(const std::vector<std::string>& argv, bool wait);

} // namespace sonavo::os
