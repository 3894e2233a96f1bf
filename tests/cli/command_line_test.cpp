// The command line of every sonavo-cli command, read with the options table they share.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/command_line.h"

namespace sonavo::cli {
namespace {

// Parses the arguments after the command's name.
bool Parse(Command command, const std::vector<std::string>& args, CommandLine& line, std::string& error) {
    std::vector<std::string> owned = {"command"};
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& argument : owned)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    return ParseCommandLine(command, static_cast<int>(owned.size()), argv.data(), line, error);
}

// Every member in one line, so a case shows at once what was read wrongly.
std::string Describe(const CommandLine& line) {
    std::string text = "positional:";
    for (const std::string& argument : line.positional)
        text += " [" + argument + "]";
    if (line.help) text += " help";
    if (line.mp3) text += " mp3";
    if (line.noKeepM4a) text += " no-keep-m4a";
    if (line.redownload) text += " redownload";
    if (line.yes) text += " yes";
    if (line.retries) text += " retries=" + std::to_string(*line.retries);
    if (line.jobs) text += " jobs=" + std::to_string(*line.jobs);
    if (line.connections) text += " connections=" + std::to_string(*line.connections);
    if (line.runDirectory) text += " run-dir=[" + *line.runDirectory + "]";
    return text;
}

std::string Trace(Command command, const std::vector<std::string>& args) {
    const char* const names[] = {"album", "track", "fetch", "update"};
    std::string text = names[static_cast<int>(command)];
    for (const std::string& argument : args)
        text += " [" + argument + "]";
    return text;
}

TEST(CommandLineTest, ReadsWhatEachCommandTakes) {
    struct Case {
        Command command;
        std::vector<std::string> args;
        std::string read; // as Describe puts it
    };
    const std::vector<Case> cases = {
        {Command::Album, {"a", "1", "2"}, "positional: [a] [1] [2]"},
        // A page number with a minus, an empty text and a lone "-" are arguments, not options.
        {Command::Album, {"a", "-1", ""}, "positional: [a] [-1] []"},
        {Command::Fetch, {"-x", "-"}, "positional: [-x] [-]"},
        {Command::Album,
         {"a", "--jobs", "8", "1", "--retries", "100", "2"},
         "positional: [a] [1] [2] retries=100 jobs=8"},
        {Command::Album, {"--jobs=1", "--retries=0", "a"}, "positional: [a] retries=0 jobs=1"},
        // Everything after "--" is positional, a second "--" and "-h" too.
        {Command::Album, {"a", "--", "--2", "--", "-h"}, "positional: [a] [--2] [--] [-h]"},
        {Command::Track,
         {"--mp3", "--no-keep-m4a", "--redownload", "--run-dir", "d", "t"},
         "positional: [t] mp3 no-keep-m4a redownload run-dir=[d]"},
        // Only the first '=' splits: the folder keeps the rest.
        {Command::Track, {"--run-dir=a=b", "t"}, "positional: [t] run-dir=[a=b]"},
        // The value is the next argument whatever it looks like.
        {Command::Track, {"--run-dir", "--mp3"}, "positional: run-dir=[--mp3]"},
        // The last of a repeated option counts.
        {Command::Track, {"--retries", "1", "--retries=007"}, "positional: retries=7"},
        {Command::Fetch,
         {"u", "t", "--connections", "64", "--retries=3"},
         "positional: [u] [t] retries=3 connections=64"},
        {Command::Update, {}, "positional:"},
        {Command::Update, {"--yes", "--run-dir", "/r"}, "positional: yes run-dir=[/r]"},
        // Help leaves the other arguments read, whatever their number.
        {Command::Track, {"-h"}, "positional: help"},
        {Command::Fetch, {"u", "--help", "--connections=2"}, "positional: [u] help connections=2"},
        {Command::Update, {"extra", "--help"}, "positional: [extra] help"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Trace(c.command, c.args));
        CommandLine line;
        std::string error;
        EXPECT_TRUE(Parse(c.command, c.args, line, error)) << error;
        EXPECT_EQ(Describe(line), c.read);
    }
}

TEST(CommandLineTest, NamesWhatIsWrong) {
    struct Case {
        Command command;
        std::vector<std::string> args;
        std::string error;
    };
    const std::string retriesRange = "--retries needs a whole number from 0 to 100";
    const std::string jobsRange = "--jobs needs a whole number from 1 to 8";
    const std::string connectionsRange = "--connections needs a whole number from 1 to 64";
    const std::vector<Case> cases = {
        {Command::Track, {"t", "--bogus"}, "unknown option --bogus"},
        {Command::Update, {"--force"}, "unknown option --force"},
        {Command::Fetch, {"--fast=yes"}, "unknown option --fast=yes"},
        // A flag takes no value.
        {Command::Track, {"--mp3=1"}, "unknown option --mp3=1"},
        {Command::Update, {"--help=no"}, "unknown option --help=no"},
        {Command::Track, {"t", "--retries"}, "--retries needs a number"},
        {Command::Fetch, {"u", "t", "--connections"}, "--connections needs a number"},
        {Command::Album, {"a", "1", "2", "--jobs"}, "--jobs needs a number"},
        {Command::Track, {"--retries", "-1"}, retriesRange},
        {Command::Track, {"--retries", "--mp3"}, retriesRange},
        {Command::Track, {"--retries=101"}, retriesRange},
        {Command::Track, {"--retries="}, retriesRange},
        {Command::Track, {"--retries=+3"}, retriesRange},
        {Command::Track, {"--retries", " 3"}, retriesRange},
        {Command::Fetch, {"--retries=3x"}, retriesRange},
        {Command::Fetch, {"--retries=99999999999"}, retriesRange},
        {Command::Album, {"--jobs", "0"}, jobsRange},
        {Command::Album, {"--jobs=9"}, jobsRange},
        {Command::Album, {"--jobs=three"}, jobsRange},
        {Command::Fetch, {"--connections", "0"}, connectionsRange},
        {Command::Fetch, {"--connections=65"}, connectionsRange},
        {Command::Track, {"--run-dir"}, "--run-dir needs a folder"},
        {Command::Track, {"--run-dir", ""}, "--run-dir needs a folder"},
        {Command::Update, {"--run-dir="}, "--run-dir needs a folder"},
        // An option of another command, with or without its value, names the commands it has.
        {Command::Track, {"t", "--jobs", "2"}, "--jobs is an option of album"},
        {Command::Fetch, {"--jobs=x"}, "--jobs is an option of album"},
        {Command::Album, {"--yes"}, "--yes is an option of update"},
        {Command::Track, {"--connections=2"}, "--connections is an option of fetch"},
        {Command::Update, {"--mp3"}, "--mp3 is an option of album and track"},
        {Command::Update, {"--retries", "3"}, "--retries is an option of album, track and fetch"},
        {Command::Fetch, {"--run-dir", "d"}, "--run-dir is an option of album, track and update"},
        // Help does not hide a wrong option before or after it.
        {Command::Track, {"--help", "--bogus"}, "unknown option --bogus"},
        {Command::Fetch, {"--connections=0", "-h"}, connectionsRange},
        {Command::Update, {"-h", "--retries=1"}, "--retries is an option of album, track and fetch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Trace(c.command, c.args));
        CommandLine line;
        std::string error;
        EXPECT_FALSE(Parse(c.command, c.args, line, error));
        EXPECT_EQ(error, c.error);
    }
}

} // namespace
} // namespace sonavo::cli
