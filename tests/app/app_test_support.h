// Helpers shared by the window program's Qt tests.
#pragma once

#include <QApplication>
#include <QMessageBox>
#include <QObject>
#include <QPushButton>
#include <QUrl>

#include <filesystem>
#include <string>
#include <vector>

#include "app/qt_toolkit.h"
#include "support/test_fixtures.h"
#include "text/encoding.h"
#include "toolkit/main_window_layout.h"

namespace sonavo::test {

inline std::string Gbk(const char* utf8) { return text::FromUtf8(utf8); }
inline QString Q(const std::string& gbk) { return app::QtFromGbk(gbk); }

// Records what the program hands to the desktop (QDesktopServices url handlers).
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    std::vector<QUrl> opened;
public Q_SLOTS:
    void Open(const QUrl& url) { opened.push_back(url); }
};

// The open message box, if any.
inline QMessageBox* OpenMessageBox() { return qobject_cast<QMessageBox*>(QApplication::activeModalWidget()); }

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
