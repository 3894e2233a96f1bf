// The window toolkit on Qt Widgets. Controls live in a registry keyed by window and control
// name, in design order. Calls from worker threads run on the GUI thread and return once
// they have taken effect there.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

class QLabel;

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "toolkit/toolkit.h"

namespace sonavo::app {

QString QtFromGbk(const std::string& gbk);
std::string GbkFromQt(const QString& text);

// Dynamic properties the toolkit keeps on control objects.
inline constexpr const char* kMarkerProperty = "sonavoMarker";
inline constexpr const char* kLinkTargetProperty = "sonavoLinkTarget";   // hyperlink target
inline constexpr const char* kLinkCaptionProperty = "sonavoLinkCaption"; // hyperlink caption
inline constexpr const char* kShowOnWriteProperty = "sonavoShowOnWrite"; // hidden until its text is written

// Shows caption as a link to the label's target.
void RenderHyperlink(QLabel* label, const QString& caption);

class QtToolkit : public Toolkit {
  public:
    // Must be created on the GUI thread after the QApplication.
    QtToolkit();
    ~QtToolkit() override;
    QtToolkit(const QtToolkit&) = delete;
    QtToolkit& operator=(const QtToolkit&) = delete;

    // Registry, filled on the GUI thread while a window is built. A control without an
    // object (a non-visual component) is listed but has no properties.
    void RegisterWindow(const std::string& window, QWidget* widget);
    void RegisterControl(const std::string& window, const std::string& name, const std::string& typeName,
                         QObject* object);
    QWidget* WindowWidget(const std::string& window) const;
    QObject* ControlObject(const std::string& window, const std::string& name) const;

    // The exit routine that EndProgram runs once before the process ends.
    void SetExitRoutine(std::function<void()> routine);

    std::string Read(const ControlRef& control, Prop prop) override;
    void Write(const ControlRef& control, Prop prop, const std::string& value) override;
    std::vector<std::string> FindControls(const std::string& window, const std::string& typeName) override;
    void AppendText(const ControlRef& editBox, const std::string& text) override;
    int MessageBox(const std::string& text, int buttons = kOk,
                   const std::optional<std::string>& title = std::nullopt,
                   const std::optional<std::string>& ownerWindow = std::nullopt,
                   const std::string& detail = {}) override;
    std::string ClipboardText() override;
    void ShellOpen(const std::string& pathOrAddress) override;
    void ProcessEvents() override;
    [[noreturn]] void EndProgram(int exitCode) override;

    // Runs the routine on the GUI thread and returns when it has run there.
    void RunOnGuiThread(const std::function<void()>& routine);

  private:
    struct Entry {
        std::string window;
        std::string name;
        std::string typeName;
        QPointer<QObject> object;
        bool hasObject = false;
    };

    QObject* Lookup(const ControlRef& control) const;

    std::unique_ptr<QObject> context_; // lives on the GUI thread; target of the marshalled calls
    std::vector<Entry> windows_;
    std::vector<Entry> controls_;
    std::function<void()> exitRoutine_;
    std::once_flag exitOnce_;
};

} // namespace sonavo::app
