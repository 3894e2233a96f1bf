// The window toolkit: the only way program logic reaches windows, controls and the process.
// Controls are addressed by window name and control name; every text is GBK.
// Any thread may call Read/Write/AppendText/MessageBox; each call has taken effect on the
// window when it returns.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace sonavo {

inline constexpr const char* kMainWindow = "主窗口"; // UTF-8; use MainWindowName() for GBK

std::string MainWindowName(); // GBK

struct ControlRef {
    std::string window; // GBK window name
    std::string name;   // GBK control name
};

enum class Prop {
    Text,        // edit-box text; caption of a window, label, button, check box, radio button
    Checked,     // "1" / "0"
    TimerPeriod, // milliseconds in decimal; "0" stops the timer
    Visible,     // "1" / "0"
    Marker,      // a free text a control carries for program logic
};

enum MessageButtons { kOk = 0, kOkCancel = 1 };

class Toolkit {
  public:
    virtual ~Toolkit() = default;

    virtual std::string Read(const ControlRef& control, Prop prop) = 0;
    virtual void Write(const ControlRef& control, Prop prop, const std::string& value) = 0;

    // Names of every live control of that type name ("编辑框", "选择框" in GBK, exact match),
    // nested ones included, in the window's design order.
    virtual std::vector<std::string> FindControls(const std::string& window, const std::string& typeName) = 0;

    // Text added after the existing text; caret to the end, scrolled into view.
    virtual void AppendText(const ControlRef& editBox, const std::string& text) = 0;

    // Title "信息：" when none is given. Returns 0 for OK, 1 for Cancel. The detail, when not
    // empty, is a further line shown under the text.
    virtual int MessageBox(const std::string& text, int buttons = kOk,
                           const std::optional<std::string>& title = std::nullopt,
                           const std::optional<std::string>& ownerWindow = std::nullopt,
                           const std::string& detail = {}) = 0;

    virtual std::string ClipboardText() = 0;
    virtual void ShellOpen(const std::string& pathOrAddress) = 0;
    // Dispatches the calling thread's pending window messages (nothing on a worker thread).
    virtual void ProcessEvents() = 0;
    // Runs the registered exit routine once, then ends the process.
    [[noreturn]] virtual void EndProgram(int exitCode) = 0;

    // Convenience forms.
    std::string ReadText(const ControlRef& c) { return Read(c, Prop::Text); }
    bool ReadChecked(const ControlRef& c) { return Read(c, Prop::Checked) == "1"; }
    void WriteText(const ControlRef& c, const std::string& v) { Write(c, Prop::Text, v); }
    void WriteChecked(const ControlRef& c, bool v) { Write(c, Prop::Checked, v ? "1" : "0"); }
    void WriteVisible(const ControlRef& c, bool v) { Write(c, Prop::Visible, v ? "1" : "0"); }
    void WriteTimerPeriod(const ControlRef& c, int ms) { Write(c, Prop::TimerPeriod, std::to_string(ms)); }
};

// Shorthand for a control of the main window; utf8Name is a UTF-8 literal.
ControlRef MainControl(const char* utf8Name);

} // namespace sonavo
