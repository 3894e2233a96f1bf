#include "app/application.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QPixmap>
#include <QStringList>
#include <QTimer>

#include <iostream>
#include <memory>

#include "app/main_window.h"
#include "app/qt_toolkit.h"
#include "app/skin_attach.h"
#include "net/segmented_downloader.h"
#include "toolkit/worker_thread.h"
#include "update/update_check.h"

namespace sonavo::app {

namespace {

struct Options {
    QString screenshot;
    QString click;
    bool close = false;
    QString whenExists; // --click and --close wait until this file exists
};

Options ParseOptions(const QStringList& arguments) {
    Options options;
    for (int i = 1; i < arguments.size(); ++i) {
        const QString& a = arguments[i];
        if (a == QLatin1String("--screenshot") && i + 1 < arguments.size())
            options.screenshot = arguments[++i];
        else if (a == QLatin1String("--click") && i + 1 < arguments.size())
            options.click = arguments[++i];
        else if (a == QLatin1String("--close"))
            options.close = true;
        else if (a == QLatin1String("--when-exists") && i + 1 < arguments.size())
            options.whenExists = arguments[++i];
    }
    return options;
}

// Renders the shown window into a PNG file.
bool SaveScreenshot(QWidget& window, const QString& file) {
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
    return window.grab().save(file, "PNG");
}

} // namespace

int RunApplication(int argc, char** argv) {
    QApplication application(argc, argv);
    const Options options = ParseOptions(QCoreApplication::arguments());
    QtToolkit tk;

    // 1. The process-wide objects: the shared downloader with its task list.
    net::CreateSharedDownloader();
    // 2. The exit routine, run once by EndProgram on every way out.
    tk.SetExitRoutine([] { net::ReleaseSharedDownloader(); });
    // 3. The skin, so the window is skinned from its first appearance.
    AttachEmbeddedSkin();
    // 4. Load window: the created handler runs before the window is shown.
    std::unique_ptr<MainWindow> window = CreateMainWindow(tk);
    window->show();

    if (!options.screenshot.isEmpty()) {
        const bool saved = SaveScreenshot(*window, options.screenshot);
        if (!saved) std::cerr << "cannot write " << options.screenshot.toStdString() << '\n';
        tk.EndProgram(saved ? 0 : 1);
    }

    // Once per run, after the window is up: ask for another version.
    QTimer::singleShot(0, window.get(), [&tk] { StartWorkerThread([&tk] { update::CheckForUpdate(tk); }); });

    if (!options.click.isEmpty() || options.close) {
        auto act = [&window, options] {
            if (!options.click.isEmpty()) {
                if (auto* button = window->findChild<QAbstractButton*>(options.click)) button->click();
            }
            if (options.close) window->close();
        };
        if (options.whenExists.isEmpty()) {
            QTimer::singleShot(0, window.get(), act);
        } else {
            // Polled, and given up after a minute so a script never waits for ever.
            auto* poll = new QTimer(window.get());
            auto deadline = std::make_shared<QDeadlineTimer>(60000);
            QObject::connect(poll, &QTimer::timeout, window.get(), [poll, deadline, act, file = options.whenExists] {
                if (!QFileInfo::exists(file) && !deadline->hasExpired()) return;
                poll->stop();
                act();
            });
            poll->start(50);
        }
    }

    // 5. The message loop. The window's close handler ends the process; should the loop end
    // some other way, the exit routine still runs.
    const int code = QApplication::exec();
    tk.EndProgram(code);
}

} // namespace sonavo::app
