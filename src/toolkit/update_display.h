// The update in the main window's update controls: the version line, the status line and the
// open-new-version button. Runs the update check, asks the user, owns the download it starts
// and turns the download's events into the status line's texts. The Qt window and the command
// line's virtual window both show the update through one of these.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "toolkit/toolkit.h"
#include "update/update_download.h"

namespace sonavo {

class UpdateDisplay {
  public:
    explicit UpdateDisplay(Toolkit& tk);
    ~UpdateDisplay(); // a download still running is stopped and joined
    UpdateDisplay(const UpdateDisplay&) = delete;
    UpdateDisplay& operator=(const UpdateDisplay&) = delete;

    // The routine of the check's own worker thread: writes the version line, reads the update
    // index and, when another version is offered and the user accepts it, starts its download.
    void Check();
    // Starts the download of the accepted version (address and file name as the index gives
    // them, GBK); it goes on after this returns. One per display: a second one is ignored.
    void StartDownload(const std::string& address, const std::string& fileName);

    // Shows one event of the download in the status line (on the download's thread).
    void Show(const update::UpdateEvent& event);

    // Waits until the download's end has been shown (None when none was started; Running on
    // time-out).
    update::UpdateOutcome WaitForEnd(std::chrono::milliseconds timeout);
    // The update file (GBK); empty before a download and when the index's name was refused.
    std::string FilePath();

    // Click handler of the open-new-version button (window thread): waits until the download
    // has ended and let go of the file, starts the file verified then and ends this program.
    // When it cannot, the status line says the update failed and the program goes on.
    void StartNewVersion();

  private:
    void WriteStatus(const std::string& gbkText);
    void ShowButton();
    update::UpdateDownload* Download();

    Toolkit& tk_;
    std::mutex lock_;
    std::unique_ptr<update::UpdateDownload> download_; // set once
    // StartNewVersion is running. Its waits serve the window's messages, so a second click
    // would get there again.
    std::atomic<bool> starting_{false};
};

} // namespace sonavo
