// The toolkit without a window: controls held in memory with the main window's names.
// Log lines go to standard output as UTF-8; the texts of message boxes are printed to standard
// error (a box's detail is only recorded: the command line says how a job ended in its own
// words) and answered from a configurable rule. Used by the command-line program and job tests.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "toolkit/main_window_layout.h"
#include "toolkit/toolkit.h"

namespace sonavo {

class ConsoleToolkit : public Toolkit {
  public:
    explicit ConsoleToolkit(const WindowSpec& window);
    ~ConsoleToolkit() override;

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
    void ProcessEvents() override {}
    [[noreturn]] void EndProgram(int exitCode) override;

    // Where appended log text (UTF-8) and message-box texts go; null silences them.
    void SetLogStream(std::ostream* out);
    void SetMessageStream(std::ostream* err);

    struct MessageRecord {
        std::string text, title, owner; // GBK; owner empty when none
        std::string detail;             // GBK; the line under the text, perhaps empty
        int buttons = 0;
    };
    // Decides the answer of a box (0 OK, 1 Cancel); default: OK. Called on the caller's thread.
    void SetMessageBoxAnswer(std::function<int(const MessageRecord&)> answer);
    std::vector<MessageRecord> Messages() const;
    void SetClipboard(const std::string& gbk);
    std::vector<std::string> ShellOpened() const;
    // Exit routine run once by EndProgram.
    void SetExitRoutine(std::function<void()> routine);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace sonavo
