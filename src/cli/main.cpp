// sonavo-cli: the download jobs (and the other long operations) without a window.
#include <iostream>
#include <string_view>

#include "cli/fetch_command.h"
#include "cli/interrupts.h"
#include "cli/job_command.h"
#include "cli/update_command.h"
#include "cli/usage.h"
#include "net/segmented_task_list.h"
#include "os/leftovers.h"
#include "version.h"

namespace {

int RunCommand(int argc, char** argv) {
    using namespace sonavo::cli;
    if (argc < 2) {
        std::cerr << kGeneralUsage;
        return 2;
    }
    const std::string_view command = argv[1];
    if (command == "--help" || command == "-h" || command == "help") {
        std::cout << kGeneralUsage;
        return 0;
    }
    if (command == "--version") {
        std::cout << sonavo::kSoftwareName << ' ' << sonavo::kCurrentVersion << '\n';
        return 0;
    }
    if (command == "album" || command == "track") return RunJobCommand(argc - 1, argv + 1);
    if (command == "fetch") return RunFetchCommand(argc - 1, argv + 1);
    if (command == "update") return RunUpdateCommand(argc - 1, argv + 1);
    std::cerr << "sonavo-cli: unknown command " << command << "\n\n" << kGeneralUsage;
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    // First of all, before any other thread exists: every thread inherits the blocked signals.
    const sonavo::cli::InterruptWatch interrupts;
    const int exitCode = RunCommand(argc, argv);
    // A download a command left running (the update's) ends with the program, its threads joined.
    sonavo::net::JoinAllSegmentedDownloads();
    // Nothing that a command registered stays behind (os/leftovers.h).
    sonavo::os::EndLeftovers();
    return exitCode;
}
