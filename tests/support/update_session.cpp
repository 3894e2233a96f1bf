/*
 * Keeps one current update display for the whole process, guarded by a mutex. Checks and downloads
 * first install a new display through Replace() and then start work on it; waiting, the file path
 * and the button click go to whichever display is current, or do nothing when there is none.
 */
#include "support/update_session.h"

#include <memory>
#include <mutex>
#include <utility>

namespace sonavo::update {

namespace {

std::mutex sessionLock;
std::shared_ptr<UpdateDisplay> current;

std::shared_ptr<UpdateDisplay> Replace(Toolkit& tk) {
    auto display = std::make_shared<UpdateDisplay>(tk);
    std::shared_ptr<UpdateDisplay> earlier;
    {
        std::lock_guard guard(sessionLock);
        earlier = std::exchange(current, display);
    }
    return display; // earlier is stopped and joined here, outside the lock
}

std::shared_ptr<UpdateDisplay> Current() {
    // The returned copy shares ownership, so the display stays alive for the caller even if
    // another thread replaces it meanwhile.
    std::lock_guard guard(sessionLock);
    return current;
}

} // namespace

void CheckForUpdate(Toolkit& tk) {
    Replace(tk)->Check();
}

void StartUpdateDownload(Toolkit& tk, const std::string& address, const std::string& fileName) {
    Replace(tk)->StartDownload(address, fileName);
}

void UpdateProgress(Toolkit& tk, int /*task*/, int /*event*/, std::int64_t total, std::int64_t done) {
    UpdateEvent event;
    event.kind = total > 0 ? UpdateEvent::Kind::Progress : UpdateEvent::Kind::Failed;
    event.total = total;
    event.done = done;
    // A temporary display shows the event, so the current one is neither replaced nor stopped.
    UpdateDisplay(tk).Show(event);
}

UpdateOutcome WaitForUpdateDownload(std::chrono::milliseconds timeout) {
    const auto display = Current();
    return display ? display->WaitForEnd(timeout) : UpdateOutcome::None;
}

std::string UpdateFilePath() {
    const auto display = Current();
    return display ? display->FilePath() : std::string();
}

void StartNewVersion(Toolkit& /*tk*/) {
    if (const auto display = Current()) display->StartNewVersion();
}

} // namespace sonavo::update
