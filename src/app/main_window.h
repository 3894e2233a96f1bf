// The main window, built from the main window's control table, and its event handlers.
#pragma once

#include <QPointer>
#include <QRect>
#include <QWidget>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/qt_toolkit.h"
#include "jobs/progress_text.h"
#include "text/rate_meter.h"
#include "toolkit/main_window_layout.h"
#include "toolkit/update_display.h"

class QLabel;
class QProgressBar;
class QTimer;

namespace sonavo::app {

// The running job's display, beside the control table (object names, UTF-8): a bar of the
// share done and a line of counts and speed, then of the outcome.
inline constexpr const char* kProgressBarName = "进度条_下载";
inline constexpr const char* kProgressLineName = "标签_下载进度";

class MainWindow : public QWidget {
    Q_OBJECT
  public:
    MainWindow(QtToolkit& tk, const WindowSpec& design);
    ~MainWindow() override;

    // The created handler: caption, restored settings, download folder label.
    void OnCreated();

    // A job started by 按钮6 has not yet returned (it may be waiting in its closing box).
    bool JobRunning() const;

    // Once per run, after the window is up: asks for another version on a worker thread.
    void StartUpdateCheck();

  protected:
    // Closing the window ends the program; the settings are saved first.
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void CreateControl(const ControlSpec& design);
    void Place(const ControlSpec& design);
    void PlaceOnTabs();
    void ConnectHandlers();
    void SetUpKeyboard();
    QRect DesignRectInWindow(const ControlSpec& design) const;
    QObject* Control(const char* utf8Name) const;

    void OnStartClicked();
    void OnPasteClicked();
    void OnMp3Clicked(bool checked);
    void OnTimerTick();
    void OnSaveClicked();
    void OnCloseClicked();
    void OnCloseWithoutSavingClicked();
    void OnOpenNewVersionClicked();
    void OpenLink(const QObject* link);

    // The one download job: started by 按钮6, stopped through its stop token.
    struct JobRun;
    void CreateProgressDisplay();
    void StartJob(bool album);
    void OnProgressTick();
    void CollectEndedJob();
    void ShowOutcome(const jobs::JobOutcome& outcome);
    void StopJobAndWait(std::chrono::milliseconds bound);

    QtToolkit& tk_;
    WindowSpec spec_;
    std::map<std::string, QObject*> objects_;    // by control name (GBK)
    std::map<std::string, QWidget*> containers_; // group boxes and tab pages ("name#index")
    struct TabPlacement {
        QPointer<QWidget> widget;
        QPointer<QWidget> tabs;
        QRect design; // relative to the tab control's corner
    };
    std::vector<TabPlacement> tabPlacements_;
    std::vector<QObject*> pageAreas_; // the tab controls' page stacks, watched for moves
    std::map<std::string, bool> placed_;

    std::shared_ptr<JobRun> job_; // shared with the job's thread
    std::jthread jobThread_;
    text::RateMeter rate_{jobs::kProgressRateWindow};
    QProgressBar* progressBar_ = nullptr;
    QLabel* progressLine_ = nullptr;
    QTimer* progressTimer_ = nullptr;
    bool closing_ = false;
    // The update check, the download it starts and the open-new-version button.
    UpdateDisplay update_{tk_};
};

// Load window: builds the main window and runs its created handler; the caller shows it.
std::unique_ptr<MainWindow> CreateMainWindow(QtToolkit& tk);

} // namespace sonavo::app
