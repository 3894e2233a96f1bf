/*
 * Turns a command's arguments into a CommandLine by looking each option up in one constant table.
 * A row gives the option's spelling, the kind of value it takes with the CommandLine member that
 * receives it, and the set of commands that accept it. ParseCommandLine walks the arguments once,
 * stores values through those member pointers and stops at the first error with a message. The
 * caller then checks the positional arguments and can hand a message to UsageError, whose result
 * serves as the exit status.
 */
#include "cli/command_line.h"

#include <charconv>
#include <initializer_list>
#include <iostream>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "jobs/job_request.h"

namespace sonavo::cli {

namespace {

// Commands as bits, so a row of the table names all the commands it belongs to.
using CommandSet = unsigned;

// Each command sets the bit at its enum position: Album is 0 and Track is 1, so the two together
// give 1 | 2 = 3.
constexpr CommandSet Commands(std::initializer_list<Command> commands) {
    CommandSet set = 0;
    for (const Command command : commands)
        set |= 1u << static_cast<unsigned>(command);
    return set;
}

constexpr bool Contains(CommandSet set, Command command) {
    return (set & Commands({command})) != 0;
}

// What an option takes, and where in CommandLine it goes.
struct Flag {
    bool CommandLine::*member;
};
// Both bounds are inclusive, and WholeNumberIn relies on them to refuse a value before it reaches
// the member.
struct WholeNumber {
    std::optional<int> CommandLine::*member;
    int least;
    int most;
};
struct Folder {
    std::optional<std::string> CommandLine::*member;
};

// The alternative held in `takes` decides how the parser goes on: a Flag consumes no value, the
// other two need one.
struct Option {
    std::string_view name;
    std::variant<Flag, WholeNumber, Folder> takes;
    CommandSet commands;
};

// A new command must be added here, in CommandName and in the list inside CommandList, or its
// options and messages leave it out.
constexpr CommandSet kEveryCommand =
    Commands({Command::Album, Command::Track, Command::Fetch, Command::Update});
constexpr CommandSet kJobCommands = Commands({Command::Album, Command::Track});

// Every option of every command; the help texts (cli/usage.h) give the same bounds.
constexpr Option kOptions[] = {
    {"--help", Flag{&CommandLine::help}, kEveryCommand},
    {"-h", Flag{&CommandLine::help}, kEveryCommand},
    {"--mp3", Flag{&CommandLine::mp3}, kJobCommands},
    {"--no-keep-m4a", Flag{&CommandLine::noKeepM4a}, kJobCommands},
    {"--redownload", Flag{&CommandLine::redownload}, kJobCommands},
    {"--yes", Flag{&CommandLine::yes}, Commands({Command::Update})},
    {"--retries", WholeNumber{&CommandLine::retries, 0, 100}, kJobCommands | Commands({Command::Fetch})},
    {"--jobs", WholeNumber{&CommandLine::jobs, 1, jobs::kMaxParallelTracks}, Commands({Command::Album})},
    {"--connections", WholeNumber{&CommandLine::connections, 1, 64}, Commands({Command::Fetch})},
    {"--run-dir", Folder{&CommandLine::runDirectory}, kJobCommands | Commands({Command::Update})},
};

// Matches the whole name, so a shortened option is not found. The pointer is into the constant
// table and stays valid.
const Option* FindOption(std::string_view name) {
    for (const Option& option : kOptions) {
        if (option.name == name) return &option;
    }
    return nullptr;
}

std::string_view CommandName(Command command) {
    switch (command) {
    case Command::Album:
        return "album";
    case Command::Track:
        return "track";
    case Command::Fetch:
        return "fetch";
    case Command::Update:
        return "update";
    }
    return "";
}

// "album", "album and track", "album, track and fetch".
std::string CommandList(CommandSet set) {
    std::vector<std::string_view> names;
    for (const Command command : {Command::Album, Command::Track, Command::Fetch, Command::Update}) {
        if (Contains(set, command)) names.push_back(CommandName(command));
    }
    std::string list;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) list += i + 1 == names.size() ? " and " : ", ";
        list += names[i];
    }
    return list;
}

// Digits only: a sign or a blank is as wrong as a letter.
std::optional<int> WholeNumberIn(std::string_view text, int least, int most) {
    // from_chars alone would accept "-0" as 0 and read "5x" as 5, stopping at the letter.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    int number = 0;
    const std::from_chars_result read = std::from_chars(text.data(), text.data() + text.size(), number);
    // A number too large for int sets read.ec, so it is refused like one outside the bounds.
    // Leading zeros are fine: "007" is 7.
    if (read.ec != std::errc() || number < least || number > most) return std::nullopt;
    return number;
}

} // namespace

// On failure `line` keeps what was read before the bad argument. --help does not end the reading,
// so a later error still wins. An option given twice keeps its last value.
bool ParseCommandLine(Command command, int argc, char** argv, CommandLine& line, std::string& error) {
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (optionsEnded || !(argument.starts_with("--") || argument == "-h")) {
            line.positional.emplace_back(argument);
            continue;
        }
        if (argument == "--") {
            optionsEnded = true;
            continue;
        }
        const std::size_t equals = argument.find('=');
        // Without "=" `equals` is npos and the name is the whole argument. Only the first "="
        // splits, so "--run-dir=a=b" gives the folder "a=b".
        const std::string_view name = argument.substr(0, equals);
        const Option* option = FindOption(name);
        // A flag takes no value, so "--mp3=1" is no option we know.
        if (!option || (equals != std::string_view::npos && std::holds_alternative<Flag>(option->takes))) {
            error = "unknown option " + std::string(argument);
            return false;
        }
        // Checked before any value is read, so "--mp3" given to fetch reports "--mp3 is an option
        // of album and track".
        if (!Contains(option->commands, command)) {
            error = std::string(name) + " is an option of " + CommandList(option->commands);
            return false;
        }
        if (const Flag* flag = std::get_if<Flag>(&option->takes)) {
            line.*(flag->member) = true;
            continue;
        }
        // The value is the next argument whatever it looks like ("--retries -1" is a bad number).
        const bool valueFollows = equals == std::string_view::npos;
        if (valueFollows && i + 1 >= argc) {
            error = std::string(name) +
                    (std::holds_alternative<Folder>(option->takes) ? " needs a folder" : " needs a number");
            return false;
        }
        const std::string_view value =
            valueFollows ? std::string_view(argv[++i]) : argument.substr(equals + 1);
        // Flags have already continued the loop, so what is not a WholeNumber here is a Folder and
        // the std::get below cannot throw.
        if (const WholeNumber* number = std::get_if<WholeNumber>(&option->takes)) {
            const std::optional<int> read = WholeNumberIn(value, number->least, number->most);
            if (!read) {
                error = std::string(name) + " needs a whole number from " + std::to_string(number->least) +
                        " to " + std::to_string(number->most);
                return false;
            }
            line.*(number->member) = *read;
        } else {
            // An empty folder would quietly fall back to another run directory.
            if (value.empty()) {
                error = std::string(name) + " needs a folder";
                return false;
            }
            line.*(std::get<Folder>(option->takes).member) = std::string(value);
        }
    }
    return true;
}

int UsageError(std::string_view message, std::string_view usage) {
    std::cerr << "sonavo-cli: " << message << "\n\n" << usage;
    return 2;
}

} // namespace sonavo::cli
