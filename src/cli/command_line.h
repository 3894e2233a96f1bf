// The arguments after sonavo-cli's command, read with the one table of options every command
// shares, so an option is spelt, bounded and reported the same wherever it is given.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonavo::cli {

enum class Command { Album, Track, Fetch, Update };

// What the command line gave; an option left out stays empty (or false), so each command
// picks its own default.
struct CommandLine {
    std::vector<std::string> positional; // UTF-8, as given
    bool help = false;                   // --help or -h
    bool mp3 = false;
    bool noKeepM4a = false;
    bool redownload = false;
    bool yes = false;
    std::optional<int> retries;
    std::optional<int> jobs;
    std::optional<int> connections;
    std::optional<std::string> runDirectory; // UTF-8, never empty
};

// argv[0] is the command's name; the rest is read into `line`. An argument is an option when
// it starts with "--" or is "-h", until "--" (everything after it is positional), so a page
// number such as -1 is positional. "--name N" and "--name=N" are the same. False with the
// message (without the program's name) for an unknown option, an option of another command,
// or a missing or bad value; the positional arguments are for the command to check.
bool ParseCommandLine(Command command, int argc, char** argv, CommandLine& line, std::string& error);

// "sonavo-cli: <message>", a blank line and the command's usage on standard error; returns 2,
// the exit status of a wrong command line.
int UsageError(std::string_view message, std::string_view usage);

} // namespace sonavo::cli
