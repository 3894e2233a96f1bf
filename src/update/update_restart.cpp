#include "update/update_restart.h"

#include <atomic>
#include <optional>
#include <string_view>

#include "os/checked_start.h"
#include "text/encoding.h"
#include "text/gbk_text.h"
#include "toolkit/main_window_layout.h"
#include "toolkit/waits.h"
#include "update/desktop_shortcut.h"
#include "update/update_download.h"
#include "update/update_download_state.h"
#include "update/update_verification.h"
#include "version.h" // kSoftwareName

namespace sonavo::update {

using namespace text::literals;

namespace {

// StartNewVersion is running. Its waits serve the window's messages, so a second click would
// get there again.
std::atomic<bool> starting{false};

std::string UpgradeMarker() {
    return "升级"_gbk;
}

// A second, and on until the download has ended and let go of the file.
void WaitUntilTheDownloadLetsGo(Toolkit& tk) {
    do {
        DelayWithMessages(tk, 1, 1);
    } while (!UpdateDownloadEnded());
}

// Only the bytes that were verified when the download ended are started: checked here against
// the signature of that moment, without the network, and started from the very descriptor they
// were read from.
bool StartVerifiedFile(const std::string& path, const std::string& signature) {
    if (path.empty() || signature.empty()) return false;
    const auto verified = [&](std::string_view bytes) { return MatchesKeptSignature(bytes, signature); };
    return os::StartCheckedProgram(path, {}, verified) == os::CheckedStart::Started;
}

} // namespace

ControlRef OpenNewVersionButton() {
    return MainControl(names::kOpenNewVersion);
}

void MarkOpenNewVersionButton(Toolkit& tk) {
    tk.Write(OpenNewVersionButton(), Prop::Marker, UpgradeMarker());
}

void PlaceNewVersionLauncher(const std::string& gbkFilePath) {
    CreateDesktopShortcut(text::FromUtf8(kSoftwareName), gbkFilePath, "", std::nullopt, 0, "", "");
}

void StartNewVersion(Toolkit& tk) {
    if (tk.Read(OpenNewVersionButton(), Prop::Marker) != UpgradeMarker()) return;
    if (starting.exchange(true)) return;
    const UpdateFileNames file = CurrentUpdateFileNames();
    WaitUntilTheDownloadLetsGo(tk);
    // Ending this program is only right when the new one runs.
    if (!StartVerifiedFile(file.path, StoredUpdateSignature())) {
        WriteUpdateStatus(tk, UpdateFailedText());
        starting = false;
        return;
    }
    DelayWithMessages(tk, 1, 1);
    tk.WriteVisible(ControlRef{MainWindowName(), {}}, false);
    DelayWithMessages(tk, 3, 1);
    tk.EndProgram(0);
}

} // namespace sonavo::update
