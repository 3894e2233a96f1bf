// Helpers shared by the window program's Qt tests.
#pragma once

#include <QApplication>
#include <QMessageBox>
#include <QObject>
#include <QPushButton>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/qt_toolkit.h"
#include "support/test_fixtures.h"
#include "text/encoding.h"
#include "toolkit/main_window_layout.h"

namespace sonavo::test {

inline std::string Gbk(const char* utf8) {
    return text::FromUtf8(utf8);
}
inline QString Q(const std::string& gbk) {
    return app::QtFromGbk(gbk);
}

// Records what the program hands to the desktop (QDesktopServices url handlers).
class UrlRecorder : public QObject {
    Q_OBJECT
  public:
    std::vector<QUrl> opened;
  public Q_SLOTS:
    void Open(const QUrl& url) { opened.push_back(url); }
};

// The open message box, if any.
inline QMessageBox* OpenMessageBox() {
    return qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
}

// Clicks the button of the open box whose text is the given one; false when there is none.
inline bool ClickBoxButton(const QString& caption) {
    QMessageBox* box = OpenMessageBox();
    if (!box) return false;
    for (QAbstractButton* b : box->buttons()) {
        if (b->text() == caption) {
            b->click();
            return true;
        }
    }
    return false;
}

// The shown message box with that text, if any.
inline QMessageBox* ShownMessageBox(const QString& text) {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (box && box->isVisible() && box->text() == text) return box;
    }
    return nullptr;
}

// A thread that may wait in a message box. Whatever happens in the test, it is ended at
// the end of the scope: open boxes are closed until the routine has returned (bounded),
// then the thread is joined; one that still does not return is left detached.
class BoxWorker {
  public:
    explicit BoxWorker(std::function<void()> routine)
        : thread_([this, routine = std::move(routine)] {
              routine();
              returned_ = true;
          }) {}
    ~BoxWorker() { Finish(); }
    BoxWorker(const BoxWorker&) = delete;
    BoxWorker& operator=(const BoxWorker&) = delete;

    bool returned() const { return returned_; }

    void Finish() {
        if (!thread_.joinable()) return;
        waitFor(
            [this] {
                if (QMessageBox* box = OpenMessageBox()) box->close();
                QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
                return returned_.load();
            },
            std::chrono::seconds(30));
        if (returned_)
            thread_.join();
        else
            thread_.detach();
    }

  private:
    std::atomic<bool> returned_{false};
    std::thread thread_;
};

// A settings file in the program's format: GBK, CR LF.
inline void WriteSettingsFile(const std::filesystem::path& runDir, const char* utf8Content) {
    std::filesystem::create_directories(runDir / "data");
    std::string content;
    for (const char* p = utf8Content; *p; ++p) {
        if (*p == '\n') content += '\r';
        content += *p;
    }
    WriteFileBytes(runDir / "data" / "setsoft.ini", text::FromUtf8(content));
}

inline std::string ReadSettingsFile(const std::filesystem::path& runDir) {
    return text::ToUtf8(ReadFileBytes(runDir / "data" / "setsoft.ini"));
}

} // namespace sonavo::test
