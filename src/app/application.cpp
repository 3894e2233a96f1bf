#include "app/application.h"

#include <QApplication>
#include <QTimer>

#include <memory>

#include "app/automation.h"
#include "app/main_window.h"
#include "app/qt_toolkit.h"
#include "app/skin_attach.h"
#include "net/segmented_downloader.h"
#include "net/segmented_task_list.h"
#include "os/leftovers.h"

namespace sonavo::app {

int RunApplication(int argc, char** argv) {
    QApplication application(argc, argv);
    const AutomationOptions options = ParseAutomationOptions(QCoreApplication::arguments());
    QtToolkit tk;

    // 1. The process-wide objects: the shared downloader with its task list.
    net::CreateSharedDownloader();
    // 2. The exit routine, run once by EndProgram on every way out. A running encoder and the
    // files still being written under temporary names (a conversion's .mp3.tmp-XXXXXX, a
    // record's or playlist's .tmp-XXXXXX) go with the program (os/leftovers.h).
    tk.SetExitRoutine([] {
        os::EndLeftovers();
        net::ReleaseSharedDownloader();
        // Downloads still running end with the program, their threads joined.
        net::JoinAllSegmentedDownloads();
    });
    // 3. The skin, so the window is skinned from its first appearance.
    AttachEmbeddedSkin();
    // 4. Load window: the created handler runs before the window is shown.
    std::unique_ptr<MainWindow> window = CreateMainWindow(tk);
    window->show();

    if (!options.screenshot.isEmpty()) tk.EndProgram(SaveScreenshot(*window, options.screenshot) ? 0 : 1);

    // Once per run, after the window is up: ask for another version.
    QTimer::singleShot(0, window.get(), [&window] { window->StartUpdateCheck(); });

    ScheduleWindowActions(*window, options);

    // 5. The message loop. The window's close handler ends the process; should the loop end
    // some other way, the exit routine still runs.
    const int code = QApplication::exec();
    tk.EndProgram(code);
}

} // namespace sonavo::app
