// sonavo-cli: the download jobs (and the other long operations) without a window.
#include <iostream>
#include <string_view>

#include "cli/fetch_command.h"
#include "cli/job_command.h"
#include "cli/usage.h"

namespace {

int RunUpdateCommand(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << sonavo::cli::kUpdateUsage;
            return 0;
        }
    }
    std::cerr << "sonavo-cli: update is not available yet\n";
    return 2;
}

} // namespace

int main(int argc, char** argv) {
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
    if (command == "album" || command == "track") return RunJobCommand(argc - 1, argv + 1);
    if (command == "fetch") return RunFetchCommand(argc - 1, argv + 1);
    if (command == "update") return RunUpdateCommand(argc - 1, argv + 1);
    std::cerr << "sonavo-cli: unknown command " << command << "\n\n" << kGeneralUsage;
    return 2;
}
