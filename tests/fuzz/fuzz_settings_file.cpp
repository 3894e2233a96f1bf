// Restoring the main window's edit and check boxes from an arbitrary settings file.
#include <cstdlib>
#include <string>

#include "fuzz_scratch.h"
#include "toolkit/console_toolkit.h"
#include "toolkit/main_window_layout.h"
#include "toolkit/settings_file.h"

using namespace sonavo;

// Writes the raw input to one file and loads both kinds of boxes from it, into a toolkit built
// anew for each input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto file = fuzz::Scratch().path() / "setsoft.ini";
    // The explicit length keeps zero bytes, which would otherwise end the string early.
    fuzz::WriteFile(file, std::string(reinterpret_cast<const char*>(data), size));

    ConsoleToolkit tk(MainWindowSpec("www.sonavo.com"));
    tk.SetLogStream(nullptr);
    tk.SetMessageStream(nullptr);
    LoadEditBoxes(tk, MainWindowName(), file.string());
    LoadCheckBoxes(tk, MainWindowName(), file.string());
    return 0;
}
