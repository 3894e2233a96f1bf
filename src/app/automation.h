// The hidden options that let scripts and tests drive the window program:
//   --screenshot FILE  render the main window to a PNG file and end (no update check)
//   --click NAME       click the named button once the window is shown
//   --keys KEYS        then press these keys on the window, as a user does: names separated
//                      by blanks (Tab, Backtab, Space, Return), each to the focused control
//   --close            close the main window once it is shown (after the click)
//   --when-exists FILE --close waits until FILE exists (at most a minute); the click does not,
//                      so a click can start what makes the file
// Anything else on the command line is ignored.
#pragma once

#include <QString>
#include <QStringList>

class QWidget;

namespace sonavo::app {

struct AutomationOptions {
    QString screenshot;
    QString click;
    QStringList keys;
    bool close = false;
    QString whenExists; // --close waits until this file exists
};

// The options from the program's arguments (the first, the program itself, is skipped).
AutomationOptions ParseAutomationOptions(const QStringList& arguments);

// Renders the shown window into a PNG file; says so on stderr when the file cannot be written.
bool SaveScreenshot(QWidget& window, const QString& file);

// Arranges the --click, --keys and --close actions on the shown window from the event loop: the
// click and the keys at once, the close at once or once the --when-exists file is there.
// Nothing when none was asked for.
void ScheduleWindowActions(QWidget& window, const AutomationOptions& options);

} // namespace sonavo::app
