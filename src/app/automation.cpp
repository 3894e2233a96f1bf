#include "app/automation.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QPixmap>
#include <QTimer>
#include <QWidget>

#include <iostream>
#include <memory>

namespace sonavo::app {

AutomationOptions ParseAutomationOptions(const QStringList& arguments) {
    AutomationOptions options;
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

bool SaveScreenshot(QWidget& window, const QString& file) {
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
    const bool saved = window.grab().save(file, "PNG");
    if (!saved) std::cerr << "cannot write " << file.toStdString() << '\n';
    return saved;
}

void ScheduleWindowActions(QWidget& window, const AutomationOptions& options) {
    if (options.click.isEmpty() && !options.close) return;
    auto click = [window = &window, name = options.click] {
        if (name.isEmpty()) return;
        if (auto* button = window->findChild<QAbstractButton*>(name)) button->click();
    };
    auto close = [window = &window, wanted = options.close] {
        if (wanted) window->close();
    };
    if (options.whenExists.isEmpty()) {
        QTimer::singleShot(0, &window, [click, close] {
            click();
            close();
        });
        return;
    }
    QTimer::singleShot(0, &window, click);
    // Polled, and given up after a minute so a script never waits for ever.
    auto* poll = new QTimer(&window);
    auto deadline = std::make_shared<QDeadlineTimer>(60000);
    QObject::connect(poll, &QTimer::timeout, &window, [poll, deadline, close, file = options.whenExists] {
        if (!QFileInfo::exists(file) && !deadline->hasExpired()) return;
        poll->stop();
        close();
    });
    poll->start(50);
}

} // namespace sonavo::app
