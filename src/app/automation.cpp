/*
 * Turns command-line arguments into a scripted run of the window: a picture of it, or a click, key
 * presses and a close. Parsing only fills a plain options struct. The screenshot is taken at once
 * by its caller, while the other actions are queued on timers and run from the event loop. Those
 * timers have the window as their context, so none fires after it is destroyed.
 */
#include "app/automation.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QKeyEvent>
#include <QPixmap>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <iostream>
#include <memory>

namespace sonavo::app {

AutomationOptions ParseAutomationOptions(const QStringList& arguments) {
    AutomationOptions options;
    for (int i = 1; i < arguments.size(); ++i) {
        const QString& a = arguments[i];
        // An option that takes a value consumes the next argument whatever it looks like: "--click
        // --close" looks for a button named "--close" and closes nothing. As the last argument it
        // has no value and is ignored.
        if (a == QLatin1String("--screenshot") && i + 1 < arguments.size())
            options.screenshot = arguments[++i];
        else if (a == QLatin1String("--click") && i + 1 < arguments.size())
            options.click = arguments[++i];
        else if (a == QLatin1String("--keys") && i + 1 < arguments.size())
            options.keys = arguments[++i].split(QLatin1Char(' '), Qt::SkipEmptyParts);
        else if (a == QLatin1String("--close"))
            options.close = true;
        else if (a == QLatin1String("--when-exists") && i + 1 < arguments.size())
            options.whenExists = arguments[++i];
    }
    return options;
}

bool SaveScreenshot(QWidget& window, const QString& file) {
    // Lets pending show, layout and paint events run first, since the event loop has not started
    // yet.
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
    const bool saved = window.grab().save(file, "PNG");
    if (!saved) std::cerr << "cannot write " << file.toStdString() << '\n';
    return saved;
}

namespace {

// A key pressed and let go on the window: the window hands it to its focused control, as it
// does a user's key. An unknown name presses nothing.
void PressKey(QWidget& window, const QString& name) {
    struct Key {
        const char* name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        const char* text;
    };
    static const Key keys[] = {
        {"Tab", Qt::Key_Tab, Qt::NoModifier, "\t"},
        {"Backtab", Qt::Key_Backtab, Qt::ShiftModifier, ""},
        {"Space", Qt::Key_Space, Qt::NoModifier, " "},
        {"Return", Qt::Key_Return, Qt::NoModifier, "\r"},
    };
    // Null until the window has a native handle; then no key is sent.
    QWindow* target = window.windowHandle();
    for (const Key& k : keys) {
        if (name != QLatin1String(k.name) || !target) continue;
        for (const QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease}) {
            QKeyEvent event(type, k.key, k.modifiers, QString::fromLatin1(k.text));
            QCoreApplication::sendEvent(target, &event);
        }
    }
}

} // namespace

void ScheduleWindowActions(QWidget& window, const AutomationOptions& options) {
    if (options.click.isEmpty() && options.keys.isEmpty() && !options.close) return;
    // Copies the options, because the timers fire after this function has returned.
    auto clickAndKeys = [window = &window, name = options.click, keys = options.keys] {
        if (!name.isEmpty()) {
            if (auto* button = window->findChild<QAbstractButton*>(name)) button->click();
        }
        for (const QString& key : keys)
            PressKey(*window, key);
    };
    auto close = [window = &window, wanted = options.close] {
        if (wanted) window->close();
    };
    if (options.whenExists.isEmpty()) {
        // One timer for both keeps the order: click, keys, close.
        QTimer::singleShot(0, &window, [clickAndKeys, close] {
            clickAndKeys();
            close();
        });
        return;
    }
    QTimer::singleShot(0, &window, clickAndKeys);
    // Polled, and given up after a minute so a script never waits for ever.
    auto* poll = new QTimer(&window);
    // Shared by the copies of the handler; the minute counts from here, and running out closes the
    // window too.
    auto deadline = std::make_shared<QDeadlineTimer>(60000);
    QObject::connect(poll, &QTimer::timeout, &window, [poll, deadline, close, file = options.whenExists] {
        if (!QFileInfo::exists(file) && !deadline->hasExpired()) return;
        // Stopped first, since closing may serve events and a further tick would close again.
        poll->stop();
        close();
    });
    poll->start(50);
}

} // namespace sonavo::app
