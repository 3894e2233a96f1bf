#include "toolkit/update_display.h"

#include <utility>

#include "os/environment.h"
#include "toolkit/main_window_layout.h"
#include "toolkit/waits.h"
#include "update/update_check.h"
#include "update/update_restart.h"
#include "update/update_texts.h"

namespace sonavo {

namespace {

// Longest stretch without serving the window's messages while the click waits for the download.
constexpr std::chrono::milliseconds kMessageStep{10};

ControlRef OpenNewVersionButton() {
    return MainControl(names::kOpenNewVersion);
}

} // namespace

UpdateDisplay::UpdateDisplay(Toolkit& tk) : tk_(tk) {}

UpdateDisplay::~UpdateDisplay() {
    // Stopped and joined while everything its events use is still here.
    download_.reset();
}

void UpdateDisplay::Check() {
    tk_.WriteText(MainControl(names::kVersionLine), update::VersionLineText());
    const update::UpdateIndex index = update::ReadUpdateIndex();
    WriteStatus(index.notes);
    if (index.OffersAnotherVersion()) {
        WriteStatus(update::OfferStatusText(index.notes));
        if (tk_.MessageBox(update::OfferQuestion(index.version, index.notes), kOkCancel, update::OfferTitle(),
                           MainWindowName()) == 0)
            StartDownload(index.address, index.fileName);
    }
    if (update::IsDiscouragedRunDirectory(os::RunDirectory())) WriteStatus(update::LocationWarningText());
}

void UpdateDisplay::StartDownload(const std::string& address, const std::string& fileName) {
    update::UpdateDownloadRequest request;
    request.address = address;
    request.fileName = fileName;
    auto download = std::make_unique<update::UpdateDownload>(std::move(request));
    update::UpdateDownload* started = download.get();
    {
        std::lock_guard guard(lock_);
        if (download_) return;
        download_ = std::move(download);
    }
    WriteStatus(update::StartedText());
    if (!started->fileName().empty()) {
        tk_.WriteText(OpenNewVersionButton(), update::OpenButtonCaption(started->fileName()));
        tk_.Write(OpenNewVersionButton(), Prop::Marker, update::UpgradeMarker());
    }
    started->Start([this](const update::UpdateEvent& event) { Show(event); });
}

void UpdateDisplay::Show(const update::UpdateEvent& event) {
    switch (event.kind) {
    case update::UpdateEvent::Kind::Progress:
        if (event.total > 0) WriteStatus(update::ProgressText(event.total, event.done));
        return;
    case update::UpdateEvent::Kind::Stored:
        // "更新结束" and, two seconds later, the button; shown a second time with the final
        // figures, as the last chunk and the end of a download each completed it before.
        ShowButton();
        if (event.total > 0) WriteStatus(update::ProgressText(event.total, event.total));
        ShowButton();
        return;
    case update::UpdateEvent::Kind::Failed:
        // Said at once; the button stays hidden, as it could start nothing.
        WriteStatus(update::UpdateFailedText());
        return;
    }
}

void UpdateDisplay::ShowButton() {
    WriteStatus(update::FinishedText());
    DelayWithMessages(tk_, 2, 1);
    tk_.WriteVisible(OpenNewVersionButton(), true);
    tk_.Write(OpenNewVersionButton(), Prop::Marker, update::UpgradeMarker());
}

void UpdateDisplay::WriteStatus(const std::string& gbkText) {
    const ControlRef status = MainControl(names::kUpdateStatus);
    tk_.WriteText(status, gbkText);
    // Hidden until something is written.
    tk_.WriteVisible(status, true);
}

update::UpdateDownload* UpdateDisplay::Download() {
    std::lock_guard guard(lock_);
    return download_.get();
}

update::UpdateOutcome UpdateDisplay::WaitForEnd(std::chrono::milliseconds timeout) {
    update::UpdateDownload* download = Download();
    if (!download) return update::UpdateOutcome::None;
    download->WaitForOutcome(timeout);
    return download->outcome();
}

std::string UpdateDisplay::FilePath() {
    update::UpdateDownload* download = Download();
    return download ? download->filePath() : std::string();
}

void UpdateDisplay::StartNewVersion() {
    if (tk_.Read(OpenNewVersionButton(), Prop::Marker) != update::UpgradeMarker()) return;
    if (starting_.exchange(true)) return;
    // Always a second first; then until the download has ended and let go of the file.
    DelayWithMessages(tk_, 1, 1);
    std::optional<Result<update::StoredUpdate>> end;
    if (update::UpdateDownload* download = Download()) {
        while (!(end = download->WaitForOutcome(kMessageStep)))
            tk_.ProcessEvents();
    }
    // Ending this program is only right when the new one runs.
    if (!end || !end->ok() || !update::StartStoredUpdate(end->value())) {
        WriteStatus(update::UpdateFailedText());
        starting_ = false;
        return;
    }
    DelayWithMessages(tk_, 1, 1);
    tk_.WriteVisible(ControlRef{MainWindowName(), {}}, false);
    DelayWithMessages(tk_, 3, 1);
    tk_.EndProgram(0);
}

} // namespace sonavo
