#include "cli/update_command.h"

#include <chrono>
#include <iostream>
#include <memory>
#include <string>

#include <unistd.h>

#include "cli/command_line.h"
#include "cli/interrupts.h"
#include "cli/run_folder.h"
#include "cli/usage.h"
#include "os/environment.h"
#include "text/encoding.h"
#include "toolkit/console_toolkit.h"
#include "toolkit/main_window_layout.h"
#include "toolkit/update_display.h"

namespace sonavo::cli {

namespace {

// A download that has not ended after this long is given up (the downloader itself gives up
// on dead connections much sooner).
constexpr std::chrono::hours kDownloadLimit{2};

// The console toolkit, printing what the update writes into its version and status lines.
class UpdateConsole : public ConsoleToolkit {
  public:
    explicit UpdateConsole(const WindowSpec& window)
        : ConsoleToolkit(window), versionLine_(text::FromUtf8(names::kVersionLine)),
          statusLine_(text::FromUtf8(names::kUpdateStatus)) {}

    void Write(const ControlRef& control, Prop prop, const std::string& value) override {
        ConsoleToolkit::Write(control, prop, value);
        if (prop != Prop::Text || (control.name != versionLine_ && control.name != statusLine_)) return;
        // Empty texts (an index without notes) are not worth a line.
        if (value.empty()) return;
        std::cout << text::ToUtf8(value) << '\n' << std::flush;
    }

  private:
    std::string versionLine_, statusLine_;
};

} // namespace

int RunUpdateCommand(int argc, char** argv) {
    CommandLine line;
    std::string error;
    if (!ParseCommandLine(Command::Update, argc, argv, line, error)) return UsageError(error, kUpdateUsage);
    if (line.help) {
        std::cout << kUpdateUsage;
        return 0;
    }
    if (!line.positional.empty()) return UsageError("update takes no arguments", kUpdateUsage);
    if (line.runDirectory) os::SetRunDirectory(text::FromUtf8(AbsoluteFolder(*line.runDirectory)));
    const bool yes = line.yes;

    UpdateConsole tk(MainWindowSpec(os::PlatformHost()));
    tk.SetLogStream(&std::cout);
    tk.SetMessageStream(&std::cerr);
    // The offer box is answered OK only when the user said so beforehand.
    tk.SetMessageBoxAnswer([yes](const ConsoleToolkit::MessageRecord&) { return yes ? 0 : 1; });

    // Cut short by a signal, the download's partial file goes with the registered leftovers
    // (os/leftovers.h): the download registers it while it holds it.
    const auto display = std::make_unique<UpdateDisplay>(tk);
    display->Check();
    const update::UpdateOutcome outcome = display->WaitForEnd(kDownloadLimit);
    std::cout.flush();
    switch (outcome) {
    case update::UpdateOutcome::None:
        return 0;
    case update::UpdateOutcome::Stored:
        std::cerr << "sonavo-cli: stored and verified " << text::ToUtf8(display->FilePath()) << "\n";
        return 0;
    case update::UpdateOutcome::Running:
        std::cerr << "sonavo-cli: the update download did not end in time\n";
        return 1;
    case update::UpdateOutcome::Failed:
        break;
    }
    std::cerr << "sonavo-cli: the update failed\n";
    return 1;
}

} // namespace sonavo::cli
