// The main window: built from the control table, created handler, and its event handlers.
#include <QCheckBox>
#include <QClipboard>
#include <QDesktopServices>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "app/main_window.h"
#include "app/qt_toolkit.h"
#include "app_test_support.h"
#include "os/environment.h"
#include "os/profile_file.h"
#include "toolkit/settings_file.h"
#include "toolkit/window_job_log.h"

using namespace sonavo;
using namespace sonavo::test;

namespace {

const char* WidgetClassOf(ControlKind kind) {
    switch (kind) {
    case ControlKind::Label:
    case ControlKind::Hyperlink:
        return "QLabel";
    case ControlKind::Button:
        return "QPushButton";
    case ControlKind::EditBox:
        return "QLineEdit";
    case ControlKind::LogBox:
        return "QPlainTextEdit";
    case ControlKind::CheckBox:
        return "QCheckBox";
    case ControlKind::RadioButton:
        return "QRadioButton";
    case ControlKind::GroupBox:
        return "QGroupBox";
    case ControlKind::TabControl:
        return "QTabWidget";
    case ControlKind::Timer:
        return "QTimer";
    case ControlKind::UnzipComponent:
        return "";
    }
    return "";
}

// Design coordinates count from the container's corner: a group box, or the tab control of a tab.
QPoint DesignPosition(const WindowSpec& design, const ControlSpec& c) {
    QPoint p(c.left, c.top);
    if (c.container.empty()) return p;
    const std::string owner = c.container.substr(0, c.container.rfind('#'));
    for (const ControlSpec& other : design.controls) {
        if (other.name == owner) return p + DesignPosition(design, other);
    }
    return p;
}

// How the settings file stores an edit box's text: line breaks and double quotes as marks.
std::string EscapedForSettings(const std::string& gbk) {
    std::string escaped;
    for (std::size_t i = 0; i < gbk.size(); ++i) {
        if (gbk[i] == '\r' && i + 1 < gbk.size() && gbk[i + 1] == '\n') {
            escaped += "><br><";
            ++i;
        } else if (gbk[i] == '"') {
            escaped += Gbk("#引号");
        } else {
            escaped += gbk[i];
        }
    }
    return escaped;
}

std::string Repeat(const std::string& piece, std::size_t times) {
    std::string text;
    text.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i)
        text += piece;
    return text;
}

const ControlSpec* FindSpec(const WindowSpec& design, const std::string& name) {
    for (const ControlSpec& c : design.controls) {
        if (c.name == name) return &c;
    }
    return nullptr;
}

} // namespace

class MainWindowTest : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<SandboxDir> runDir_;
    std::unique_ptr<app::QtToolkit> tk_;
    std::unique_ptr<app::MainWindow> window_;
    WindowSpec spec_;

    template <typename T> T* Widget(const char* utf8Name) {
        return qobject_cast<T*>(tk_->ControlObject(MainWindowName(), Gbk(utf8Name)));
    }

    void OpenWindow() {
        window_ = app::CreateMainWindow(*tk_);
        window_->show();
        QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
    }

    // The next start: a new window, with the settings the last one left.
    void RestartWindow() {
        window_.reset();
        tk_ = std::make_unique<app::QtToolkit>();
        OpenWindow();
    }

    // Where a user pointing at the middle of the widget would point, in window coordinates.
    QPoint CentreInWindow(QWidget* widget) const {
        return widget->mapTo(window_.get(), widget->rect().center());
    }

    // A turn of the mouse wheel over that point of the window, to whatever widget lies there.
    void WheelAt(QPoint inWindow, int notches) {
        QWidget* target = window_->childAt(inWindow);
        QVERIFY(target);
        const QPoint local = target->mapFrom(window_.get(), inWindow);
        QWheelEvent wheel(local, target->mapToGlobal(local), QPoint(), QPoint(0, 120 * notches), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(target, &wheel);
    }

    // The window at the front, as a user has it before pressing a key.
    void OpenActiveWindow() {
        OpenWindow();
        window_->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window_.get()));
    }

    // A key pressed on the window: it goes to whatever has the focus, as the user's does.
    void Press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QTest::keyClick(window_->windowHandle(), key, modifiers);
    }

    // The control with the keyboard focus by its control name; the tab control's row of tabs
    // counts as the tab control.
    static QString FocusedName() {
        QWidget* focused = QApplication::focusWidget();
        if (!focused) return QStringLiteral("(nothing)");
        if (qobject_cast<QTabBar*>(focused) && focused->parentWidget())
            return focused->parentWidget()->objectName();
        return focused->objectName().isEmpty() ? QString::fromLatin1(focused->metaObject()->className())
                                               : focused->objectName();
    }

    // Presses Tab until the control has the focus; false when a whole round of the window's
    // stops never reached it.
    bool TabTo(QWidget* target) {
        for (int i = 0; i < 40; ++i) {
            if (QApplication::focusWidget() == target) return true;
            Press(Qt::Key_Tab);
        }
        return QApplication::focusWidget() == target;
    }

  private Q_SLOTS:
    void initTestCase() {
        runDir_ = std::make_unique<SandboxDir>();
        qputenv("SONAVO_RUN_DIR", QByteArray::fromStdString(runDir_->str()));
        spec_ = MainWindowSpec(os::PlatformHost());
        QVERIFY(!spec_.controls.empty());
    }

    void init() {
        std::filesystem::remove_all(runDir_->path() / "data");
        QGuiApplication::clipboard()->clear();
        tk_ = std::make_unique<app::QtToolkit>();
    }

    void cleanup() {
        window_.reset();
        tk_.reset();
    }

    void captionIsNameAndVersion() {
        OpenWindow();
        QCOMPARE(window_->windowTitle(), QStringLiteral("Sonavo下载助手 v1.9"));
        QCOMPARE(window_->size(), QSize(986, 633));
    }

    void controlFollowsTable_data() {
        QTest::addColumn<int>("index");
        const WindowSpec design = MainWindowSpec(os::PlatformHost());
        for (int i = 0; i < static_cast<int>(design.controls.size()); ++i) {
            QTest::newRow(text::ToUtf8(design.controls[i].name).c_str()) << i;
        }
    }

    void controlFollowsTable() {
        QFETCH(int, index);
        OpenWindow();
        const ControlSpec& c = spec_.controls[index];
        QObject* object = tk_->ControlObject(MainWindowName(), c.name);

        if (c.kind == ControlKind::UnzipComponent) {
            // Non-visual: no widget, but still known by name.
            QVERIFY(object == nullptr);
            const auto listed = tk_->FindControls(MainWindowName(), ControlTypeName(c.kind));
            QVERIFY(std::find(listed.begin(), listed.end(), c.name) != listed.end());
            return;
        }
        QVERIFY2(object, "no object for the control");
        QCOMPARE(QString::fromLatin1(object->metaObject()->className()),
                 QString::fromLatin1(WidgetClassOf(c.kind)));
        QCOMPARE(object->objectName(), Q(c.name));

        const ControlRef ref{MainWindowName(), c.name};
        if (auto* widget = qobject_cast<QWidget*>(object)) {
            QCOMPARE(widget->mapTo(window_.get(), QPoint(0, 0)), DesignPosition(spec_, c));
            QCOMPARE(widget->size(), QSize(c.width, c.height));
            QCOMPARE(!widget->isHidden(), c.visible);
        }

        std::string expectedText = c.text;
        if (c.name == Gbk(names::kFolderLabel))
            expectedText = Gbk("下载的音频保存位置：") + os::RunDirectory();
        if (c.kind != ControlKind::Timer) QCOMPARE(Q(tk_->ReadText(ref)), Q(expectedText));

        if (c.kind == ControlKind::CheckBox || c.kind == ControlKind::RadioButton) {
            QCOMPARE(tk_->ReadChecked(ref), c.checked);
        }
        if (c.kind == ControlKind::Timer) {
            QCOMPARE(c.timerPeriod, 1000);
            QCOMPARE(tk_->Read(ref, Prop::TimerPeriod), std::string("1000"));
        }
        if (c.kind == ControlKind::Hyperlink) {
            QCOMPARE(object->property(app::kLinkTargetProperty).toString(), Q(c.target));
        }
    }

    // At the design size nothing is cut: every shown control lies wholly inside its container
    // (a group box, a tab page, the window), on either tab. 按钮9 alone is placed right of the
    // window's width by design.
    void controlsFitTheirContainers() {
        OpenWindow();
        auto* tabs = Widget<QTabWidget>("高级选择夹2");
        QVERIFY(tabs);
        for (int tab = 0; tab < tabs->count(); ++tab) {
            tabs->setCurrentIndex(tab);
            QCoreApplication::processEvents();
            for (const ControlSpec& c : spec_.controls) {
                auto* widget = qobject_cast<QWidget*>(tk_->ControlObject(MainWindowName(), c.name));
                if (!widget || !widget->isVisible() || c.name == Gbk("按钮9")) continue;
                // Controls on a tab count from the tab control's corner and may lie on its
                // frame (分组框1 starts at its left edge), but not beyond the tab control.
                QWidget* parent = widget->parentWidget();
                const bool onTab = c.container.find('#') != std::string::npos;
                QWidget* frame = onTab ? static_cast<QWidget*>(tabs) : parent;
                const QRect rect(widget->mapTo(frame, QPoint(0, 0)), widget->size());
                QVERIFY2(frame->rect().contains(rect),
                         qPrintable(Q(c.name) + QStringLiteral(" in ") + frame->objectName()));
            }
        }
        QVERIFY(!Widget<QWidget>("按钮9")->geometry().intersects(window_->rect()));
    }

    // The page-number line makes room for its two boxes with runs of spaces: each box sits in
    // its gap and hides none of the line's text.
    void pageBoxesSitInTheGapsOfTheirLine() {
        OpenWindow();
        auto* line = Widget<QLabel>("标签13");
        auto* first = Widget<QLineEdit>("编辑框_开始页面");
        auto* last = Widget<QLineEdit>("编辑框_结束页面");
        QVERIFY(line && first && last);
        const QFontMetrics metrics(line->font());
        const int textLeft = line->x() + line->contentsRect().left();
        auto advance = [&](const QString& prefix) { return textLeft + metrics.horizontalAdvance(prefix); };
        const QString head = QStringLiteral("下载第");
        const QString middle = head + QString(14, QLatin1Char(' ')) + QStringLiteral("页") +
                               QString(8, QLatin1Char('-')) + QStringLiteral("第");
        const QString tail = middle + QString(11, QLatin1Char(' '));
        const struct {
            QLineEdit* box;
            int gapLeft, gapRight;
        } gaps[] = {{first, advance(head), advance(head + QString(14, QLatin1Char(' ')))},
                    {last, advance(middle), advance(tail)}};
        for (const auto& g : gaps) {
            QVERIFY2(g.box->x() >= g.gapLeft && g.box->geometry().right() < g.gapRight,
                     qPrintable(QStringLiteral("%1: box %2..%3, gap %4..%5")
                                    .arg(g.box->objectName())
                                    .arg(g.box->x())
                                    .arg(g.box->geometry().right())
                                    .arg(g.gapLeft)
                                    .arg(g.gapRight)));
        }
        // The text fits its label on one line.
        QVERIFY(metrics.horizontalAdvance(line->text()) <= line->contentsRect().width());
    }

    void tabsHoldTheirControls() {
        OpenWindow();
        auto* tabs = Widget<QTabWidget>("高级选择夹2");
        QVERIFY(tabs);
        QCOMPARE(tabs->count(), 2);
        QCOMPARE(tabs->tabText(0), QStringLiteral("Sonavo下载"));
        QCOMPARE(tabs->tabText(1), QStringLiteral("关键词搜索"));
        QCOMPARE(tabs->currentIndex(), 0);
        QVERIFY(tabs->widget(0)->isAncestorOf(Widget<QWidget>("按钮6")));
        QVERIFY(tabs->widget(0)->isAncestorOf(Widget<QWidget>("编辑框_Sonavo专辑")));
        QVERIFY(tabs->widget(1)->isAncestorOf(Widget<QWidget>("标签3")));
        QVERIFY(Widget<QWidget>("按钮6")->isVisible());
        QVERIFY(!Widget<QWidget>("标签3")->isVisible());
    }

    void radioButtonsAreOneGroup() {
        OpenWindow();
        auto* album = Widget<QRadioButton>("单选框_Sonavo专辑");
        auto* track = Widget<QRadioButton>("单选框_Sonavo单个");
        QVERIFY(album && track);
        QVERIFY(album->isChecked());
        QTest::mouseClick(track, Qt::LeftButton);
        QVERIFY(track->isChecked());
        QVERIFY(!album->isChecked());
        tk_->WriteChecked(MainControl("单选框_Sonavo专辑"), true);
        QVERIFY(!track->isChecked());
    }

    void restoredSettingsBeforeFirstShown() {
        WriteSettingsFile(runDir_->path(), "[编辑框]\n"
                                           "编辑框_Sonavo专辑=https://127.0.0.1:9/youshengshu/123/\n"
                                           "编辑框_开始页面=3\n"
                                           "编辑框15=第一行><br><第二行#引号\n"
                                           "[选择框]\n"
                                           "选择框_保留m4a=假\n");
        window_ = app::CreateMainWindow(*tk_);
        QVERIFY(!window_->isVisible());
        QCOMPARE(Widget<QLineEdit>("编辑框_Sonavo专辑")->text(),
                 QStringLiteral("https://127.0.0.1:9/youshengshu/123/"));
        QCOMPARE(Widget<QLineEdit>("编辑框_开始页面")->text(), QStringLiteral("3"));
        // Values not in the file keep their design text.
        QCOMPARE(Widget<QLineEdit>("编辑框_结束页面")->text(), QStringLiteral("1"));
        QCOMPARE(Widget<QPlainTextEdit>("编辑框15")->toPlainText(), QStringLiteral("第一行\n第二行\""));
        QCOMPARE(tk_->ReadText(MainControl("编辑框15")), Gbk("第一行\r\n第二行\""));
        QVERIFY(!Widget<QCheckBox>("选择框_保留m4a")->isChecked());
        QVERIFY(!Widget<QCheckBox>("选择框_mp3")->isChecked());
    }

    void pasteButton_data() {
        QTest::addColumn<QString>("clipboard");
        QTest::newRow("empty clipboard empties the box") << QString();
        QTest::newRow("address") << QStringLiteral("https://127.0.0.1:9/keji/1/2");
        QTest::newRow("chinese text") << QStringLiteral("单曲地址");
    }

    void pasteButton() {
        QFETCH(QString, clipboard);
        OpenWindow();
        if (clipboard.isEmpty())
            QGuiApplication::clipboard()->clear();
        else
            QGuiApplication::clipboard()->setText(clipboard);
        QVERIFY(Widget<QRadioButton>("单选框_Sonavo专辑")->isChecked());
        QVERIFY(!Widget<QLineEdit>("编辑框_Sonavo单个")->text().isEmpty());
        QTest::mouseClick(Widget<QPushButton>("按钮3"), Qt::LeftButton);
        QCOMPARE(Widget<QLineEdit>("编辑框_Sonavo单个")->text(), clipboard);
        // What was pasted is a track address: the single-track job is the one 开始下载 starts.
        QVERIFY(Widget<QRadioButton>("单选框_Sonavo单个")->isChecked());
        QVERIFY(!Widget<QRadioButton>("单选框_Sonavo专辑")->isChecked());
    }

    void saveButton_data() {
        QTest::addColumn<bool>("blockFile");
        QTest::addColumn<QString>("expectedStart");
        QTest::newRow("saved") << false << QStringLiteral("保存配置成功");
        QTest::newRow("file cannot be written") << true << QStringLiteral("保存配置失败");
    }

    void saveButton() {
        QFETCH(bool, blockFile);
        QFETCH(QString, expectedStart);
        OpenWindow();
        // A folder where the file should be: no write can succeed, whoever runs the test.
        if (blockFile) std::filesystem::create_directories(runDir_->path() / "data" / "setsoft.ini");
        Widget<QLineEdit>("编辑框_Sonavo专辑")->setText(QStringLiteral("https://127.0.0.1:9/a/\"b\"/"));
        Widget<QCheckBox>("选择框_保留m4a")->setChecked(false);

        QString shownText, shownTitle;
        QWidget* shownParent = nullptr;
        QTimer closer;
        connect(&closer, &QTimer::timeout, [&] {
            if (QMessageBox* box = OpenMessageBox()) {
                shownText = box->text();
                shownTitle = box->windowTitle();
                shownParent = box->parentWidget();
                ClickBoxButton(QStringLiteral("确定"));
            }
        });
        closer.start(20);
        // The box is modal: the click returns once it has been closed.
        QTest::mouseClick(Widget<QPushButton>("按钮2"), Qt::LeftButton);
        closer.stop();

        QVERIFY2(shownText.startsWith(expectedStart), qPrintable(shownText));
        QCOMPARE(shownTitle, QStringLiteral("信息："));
        QCOMPARE(shownParent, window_.get());
        if (blockFile) {
            QVERIFY(shownText.size() > expectedStart.size()); // the reason follows
            return;
        }
        QCOMPARE(shownText, expectedStart);
        const std::string saved = ReadSettingsFile(runDir_->path());
        QVERIFY(saved.find("编辑框_Sonavo专辑=https://127.0.0.1:9/a/#引号b#引号/\r\n") != std::string::npos);
        QVERIFY(saved.find("选择框_保留m4a=假\r\n") != std::string::npos);
        QVERIFY(saved.find("选择框_mp3=假\r\n") != std::string::npos);
        QVERIFY(saved.find("单选框") == std::string::npos);
    }

    void labelsOpenTheirTargets_data() {
        QTest::addColumn<QString>("label");
        QTest::addColumn<bool>("doubleClick");
        QTest::addColumn<int>("button");
        QTest::addColumn<QString>("expected"); // empty: nothing is opened
        const QString site = QStringLiteral("https://") + Q(os::PlatformHost());
        QTest::newRow("download folder")
            << QStringLiteral("标签1") << false << int(Qt::LeftButton) << QString();
        QTest::newRow("right button opens nothing")
            << QStringLiteral("标签1") << false << int(Qt::RightButton) << QStringLiteral("-");
        QTest::newRow("example album") << QStringLiteral("标签12") << true << int(Qt::LeftButton)
                                       << site + QStringLiteral("/qinggan/16218431/");
        QTest::newRow("example track") << QStringLiteral("标签9") << true << int(Qt::LeftButton)
                                       << site + QStringLiteral("/qinggan/16218431/392140083");
        QTest::newRow("single click on the album example opens nothing")
            << QStringLiteral("标签12") << false << int(Qt::LeftButton) << QStringLiteral("-");
    }

    void labelsOpenTheirTargets() {
        QFETCH(QString, label);
        QFETCH(bool, doubleClick);
        QFETCH(int, button);
        QFETCH(QString, expected);
        OpenWindow();
        UrlRecorder recorder;
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &recorder, "Open");
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &recorder, "Open");
        auto* widget = qobject_cast<QWidget*>(tk_->ControlObject(MainWindowName(), app::GbkFromQt(label)));
        QVERIFY(widget);
        if (doubleClick)
            QTest::mouseDClick(widget, Qt::MouseButton(button));
        else
            QTest::mousePress(widget, Qt::MouseButton(button));
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));

        if (expected == QLatin1String("-")) {
            QVERIFY(recorder.opened.empty());
            return;
        }
        QCOMPARE(recorder.opened.size(), std::size_t(1));
        if (expected.isEmpty()) {
            // The run directory, as a folder.
            QCOMPARE(recorder.opened[0], QUrl::fromLocalFile(Q(os::RunDirectory()) + QLatin1Char('/')));
        } else {
            QCOMPARE(recorder.opened[0], QUrl(expected));
        }
    }

    void hyperlinkOpensHomePage() {
        OpenWindow();
        UrlRecorder recorder;
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &recorder, "Open");
        auto* link = Widget<QLabel>("超级链接框1");
        QVERIFY(link);
        QCOMPARE(tk_->ReadText(MainControl("超级链接框1")), Gbk("Sonavo官网"));
        Q_EMIT link->linkActivated(link->property(app::kLinkTargetProperty).toString());
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
        QCOMPARE(recorder.opened.size(), std::size_t(1));
        QCOMPARE(recorder.opened[0],
                 QUrl(QStringLiteral("https://") + Q(os::PlatformHost()) + QLatin1Char('/')));
    }

    void untickingMp3StartsNothing() {
        OpenWindow();
        auto* box = Widget<QCheckBox>("选择框_mp3");
        box->setChecked(true);
        const QString caption = box->text();
        QTest::mouseClick(box, Qt::LeftButton, Qt::NoModifier, QPoint(8, box->height() / 2));
        QVERIFY(!box->isChecked());
        QCOMPARE(box->text(), caption);
    }

    void timerTicksOnce() {
        OpenWindow();
        auto* timer = Widget<QTimer>("时钟1");
        QVERIFY(timer && timer->isActive());
        QTRY_VERIFY_WITH_TIMEOUT(!timer->isActive(), 10000);
        QCOMPARE(tk_->Read(MainControl("时钟1"), Prop::TimerPeriod), std::string("0"));
        // With the box not ticked the tick leaves the caption alone.
        QCOMPARE(tk_->ReadText(MainControl("选择框_mp3")), FindSpec(spec_, Gbk("选择框_mp3"))->text);
    }

    // Clicks at window coordinates go to whatever lies on top there, as a user's do: the page
    // line lies over both page boxes, and every box must still take the caret and the typing.
    void clickIntoBoxAndType_data() {
        QTest::addColumn<QString>("box");
        QTest::newRow("first page") << QStringLiteral("编辑框_开始页面");
        QTest::newRow("last page") << QStringLiteral("编辑框_结束页面");
        QTest::newRow("album address") << QStringLiteral("编辑框_Sonavo专辑");
        QTest::newRow("track address") << QStringLiteral("编辑框_Sonavo单个");
        QTest::newRow("tracks at once") << QStringLiteral("编辑框_同时下载");
    }

    void clickIntoBoxAndType() {
        QFETCH(QString, box);
        OpenWindow();
        window_->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window_.get()));
        auto* edit = qobject_cast<QLineEdit*>(tk_->ControlObject(MainWindowName(), app::GbkFromQt(box)));
        QVERIFY(edit);
        const QString before = edit->text();

        QTest::mouseClick(window_->windowHandle(), Qt::LeftButton, Qt::NoModifier, CentreInWindow(edit));
        QWidget* focused = QApplication::focusWidget();
        QVERIFY2(focused == edit, qPrintable(focused ? focused->objectName() : QStringLiteral("nothing")));
        QTest::keyClicks(focused, QStringLiteral("27"));
        QVERIFY2(edit->text().contains(QStringLiteral("27")), qPrintable(edit->text()));
        QCOMPARE(edit->text().size(), before.size() + 2);
    }

    // The labels that answer the mouse say so with the pointer, and are what a click at their
    // place reaches; the others let it through.
    void clickableLabels() {
        OpenWindow();
        for (const char* name : {"标签1", "标签9", "标签12"}) {
            auto* label = Widget<QLabel>(name);
            QVERIFY(label);
            QCOMPARE(label->cursor().shape(), Qt::PointingHandCursor);
            QCOMPARE(window_->childAt(CentreInWindow(label)), label);
        }
        for (const char* name : {"标签11", "标签13", names::kVersionLine}) {
            auto* label = Widget<QLabel>(name);
            QVERIFY(label);
            QVERIFY(label->testAttribute(Qt::WA_TransparentForMouseEvents));
            QCOMPARE(label->cursor().shape(), Qt::ArrowCursor);
        }
    }

    // Lines arriving while the user reads further up leave the view where it is; a view at
    // the end follows them.
    void logKeepsTheReadersPlace() {
        OpenWindow();
        const ControlRef log = MainControl(names::kLogBox);
        auto* edit = Widget<QPlainTextEdit>("编辑框15");
        QScrollBar* bar = edit->verticalScrollBar();
        for (int i = 0; i < 80; ++i)
            tk_->AppendText(log, Gbk("第") + std::to_string(i) + Gbk("行 下载中...\r\n"));
        QVERIFY(bar->maximum() > 20);
        QCOMPARE(bar->value(), bar->maximum());

        const QPoint overLog = CentreInWindow(edit);
        WheelAt(overLog, 3);
        const int readingAt = bar->value();
        QVERIFY2(readingAt < bar->maximum() - 5, qPrintable(QString::number(readingAt)));
        const int maximumBefore = bar->maximum();
        for (int i = 0; i < 20; ++i)
            tk_->AppendText(log, Gbk(" 下载完成.\r\n"));
        QCOMPARE(bar->value(), readingAt);
        QVERIFY(bar->maximum() > maximumBefore);
        QVERIFY(Q(tk_->ReadText(log)).endsWith(QStringLiteral(" 下载完成.\r\n")));

        // Back down to the end, a notch at a time: from there on it follows again.
        for (int i = 0; i < 100 && bar->value() < bar->maximum(); ++i)
            WheelAt(overLog, -1);
        QCOMPARE(bar->value(), bar->maximum());
        for (int i = 0; i < 20; ++i)
            tk_->AppendText(log, Gbk("第二页\r\n"));
        QCOMPARE(bar->value(), bar->maximum());
        QVERIFY(edit->textCursor().atEnd());
    }

    // The log box is read back at start into a buffer of 10240 bytes: what is saved goes no
    // further than that, and the next start reads back what it read when all was saved.
    void hugeLogSavedAsFarAsReadBack_data() {
        QTest::addColumn<QByteArray>("log"); // GBK
        const std::string a = "a";
        const auto row = [](const char* name, const std::string& gbk) {
            QTest::newRow(name) << QByteArray::fromStdString(gbk);
        };
        row("megabytes of lines",
            Repeat(Gbk("第12345行 https://audio.example/a/392140083.m4a 下载中... 下载完成.\r\n"),
                   6 * 1024 * 1024 / 80));
        row("double-byte character across the cut", Repeat(a, 10238) + Repeat(Gbk("汉字"), 1000));
        row("blanks at the cut", Repeat(a, 10230) + Repeat(" ", 20) + Repeat("b", 3000));
        row("line break across the cut", Repeat(a, 10236) + "\r\n" + Repeat("b", 3000));
        row("quote mark across the cut", Repeat(a, 10237) + "\"" + Repeat("b", 3000));
        row("leading blanks", "   " + Repeat(a, 20000));
        row("quoted whole", "'" + Repeat(a, 20000) + "'");
        row("opening quote, the same at the cut", "'" + Repeat(a, 10237) + "'" + Repeat("b", 3000));
        row("opening quote, blanks and quotes at the cut",
            "'" + Repeat(a, 10236) + "  ''b" + Repeat("b", 3000));
    }

    void hugeLogSavedAsFarAsReadBack() {
        QFETCH(QByteArray, log);
        const std::string text = log.toStdString();
        const ControlRef logBox = MainControl(names::kLogBox);
        const std::string settings = (runDir_->path() / "data" / "setsoft.ini").string();

        // The whole text in the file, as it was stored before, and what a start reads of it.
        OpenWindow();
        QVERIFY(os::WriteProfileString(settings, Gbk("编辑框"), Gbk("编辑框15"), EscapedForSettings(text)));
        RestartWindow();
        const std::string readBefore = tk_->ReadText(logBox);
        QVERIFY(!readBefore.empty());
        QVERIFY(readBefore.size() < text.size());

        std::filesystem::remove(settings);
        tk_->WriteText(logBox, text);
        QVERIFY(SaveSettings(*tk_).ok);
        const auto size = std::filesystem::file_size(settings);
        QVERIFY2(size < 11 * 1024, qPrintable(QString::number(size)));
        RestartWindow();
        const std::string readAfter = tk_->ReadText(logBox);
        const auto end = [](const std::string& t) {
            return Q(t.substr(t.size() - std::min<std::size_t>(t.size(), 12)));
        };
        QVERIFY2(readAfter == readBefore,
                 qPrintable(QStringLiteral("%1 bytes ending \"%2\", before %3 ending \"%4\"")
                                .arg(readAfter.size())
                                .arg(end(readAfter))
                                .arg(readBefore.size())
                                .arg(end(readBefore))));
    }

    void skipStoredBoxIsKeptLikeTheOthers() {
        OpenWindow();
        auto* box = Widget<QCheckBox>("选择框_跳过已下载");
        QVERIFY(box);
        QCOMPARE(QString::fromUtf8(names::kSkipStoredBox), QStringLiteral("选择框_跳过已下载"));
        QCOMPARE(box->text(), QStringLiteral("跳过已下载的音频"));
        QVERIFY(box->isChecked());
        QVERIFY(box->sizeHint().width() <= box->width());
        // In the column of the download options, below them.
        auto* keepM4a = Widget<QCheckBox>("选择框_保留m4a");
        QCOMPARE(box->x(), keepM4a->x());
        QVERIFY(box->y() > keepM4a->geometry().bottom() && box->y() < keepM4a->geometry().bottom() + 40);

        QTest::mouseClick(box, Qt::LeftButton, Qt::NoModifier, QPoint(8, box->height() / 2));
        QVERIFY(!box->isChecked());
        QVERIFY(SaveSettings(*tk_).ok);
        QVERIFY(ReadSettingsFile(runDir_->path()).find("选择框_跳过已下载=假\r\n") != std::string::npos);
        RestartWindow();
        QVERIFY(!Widget<QCheckBox>("选择框_跳过已下载")->isChecked());

        // A file from before the box existed has no key for it: ticked.
        WriteSettingsFile(runDir_->path(), "[选择框]\n选择框_mp3=假\n");
        RestartWindow();
        QVERIFY(Widget<QCheckBox>("选择框_跳过已下载")->isChecked());
    }

    // The box of tracks fetched at once sits after its label below the download options, starts
    // at the jobs' default and is kept with the settings like every edit box.
    void parallelTracksBoxIsKeptLikeTheOthers() {
        OpenWindow();
        auto* box = Widget<QLineEdit>("编辑框_同时下载");
        auto* label = Widget<QLabel>("标签_同时下载");
        QVERIFY(box && label);
        QCOMPARE(QString::fromUtf8(names::kParallelTracksBox), QStringLiteral("编辑框_同时下载"));
        QCOMPARE(box->text(), QString::number(jobs::kDefaultParallelTracks));
        QVERIFY(label->testAttribute(Qt::WA_TransparentForMouseEvents));
        QVERIFY(label->fontMetrics().horizontalAdvance(label->text()) <= label->contentsRect().width());
        QVERIFY(label->geometry().right() < box->x());
        QCOMPARE(label->y(), box->y());
        auto* skip = Widget<QCheckBox>("选择框_跳过已下载");
        QCOMPARE(label->x(), skip->x());
        QVERIFY(box->y() > skip->geometry().bottom() && box->y() < skip->geometry().bottom() + 40);

        box->setText(QStringLiteral("6"));
        QVERIFY(SaveSettings(*tk_).ok);
        QVERIFY(ReadSettingsFile(runDir_->path()).find("编辑框_同时下载=6\r\n") != std::string::npos);
        RestartWindow();
        QCOMPARE(Widget<QLineEdit>("编辑框_同时下载")->text(), QStringLiteral("6"));

        // A file from before the box existed has no key for it: the default.
        WriteSettingsFile(runDir_->path(), "[编辑框]\n编辑框_开始页面=2\n");
        RestartWindow();
        QCOMPARE(Widget<QLineEdit>("编辑框_同时下载")->text(), QStringLiteral("3"));
    }

    // What the album job is asked for from the box: a whole number held to 1..8, anything
    // else the default.
    void parallelTracksAsTheBoxReads_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<int>("tracks");
        QTest::newRow("default") << QStringLiteral("3") << 3;
        QTest::newRow("one") << QStringLiteral("1") << 1;
        QTest::newRow("most") << QStringLiteral("8") << 8;
        QTest::newRow("blanks around") << QStringLiteral(" 5　") << 5;
        QTest::newRow("plus sign") << QStringLiteral("+4") << 4;
        QTest::newRow("leading zero") << QStringLiteral("06") << 6;
        QTest::newRow("zero") << QStringLiteral("0") << 1;
        QTest::newRow("negative") << QStringLiteral("-2") << 1;
        QTest::newRow("above the most") << QStringLiteral("9") << 8;
        QTest::newRow("far above") << QStringLiteral("99999999999999999999999") << 8;
        QTest::newRow("far below") << QStringLiteral("-99999999999999999999999") << 1;
        QTest::newRow("empty") << QString() << 3;
        QTest::newRow("blanks only") << QStringLiteral("  ") << 3;
        QTest::newRow("letters") << QStringLiteral("abc") << 3;
        QTest::newRow("decimal") << QStringLiteral("2.5") << 3;
        QTest::newRow("number and word") << QStringLiteral("4个") << 3;
        QTest::newRow("chinese numeral") << QStringLiteral("五") << 3;
        QTest::newRow("sign only") << QStringLiteral("-") << 3;
    }

    void parallelTracksAsTheBoxReads() {
        QFETCH(QString, typed);
        QFETCH(int, tracks);
        OpenWindow();
        Widget<QLineEdit>("编辑框_同时下载")->setText(typed);
        QCOMPARE(jobs::ReadAlbumRequest(*tk_).options.parallelTracks, tracks);
    }

    // Every keyboard stop in reading order: the tab control's block (its row of tabs, the group
    // box from top to bottom, the start button), the buttons right of it, then the lower area
    // from left to right. The window opens with the caret in the album box; Shift+Tab goes back
    // the same way, and no stop ever lies outside the window.
    void tabWalksTheWindowInReadingOrder() {
        OpenActiveWindow();
        const QStringList order = {
            QStringLiteral("编辑框_Sonavo专辑"),
            QStringLiteral("编辑框_开始页面"),
            QStringLiteral("编辑框_结束页面"),
            QStringLiteral("单选框_Sonavo单个"),
            QStringLiteral("编辑框_Sonavo单个"),
            QStringLiteral("按钮3"),
            QStringLiteral("按钮6"),
            QStringLiteral("按钮1"),
            QStringLiteral("按钮2"),
            QStringLiteral("编辑框15"),
            QStringLiteral("选择框_mp3"),
            QStringLiteral("选择框_保留m4a"),
            QStringLiteral("选择框_跳过已下载"),
            QStringLiteral("编辑框_同时下载"),
            QStringLiteral("超级链接框1"),
            QStringLiteral("高级选择夹2"),
            QStringLiteral("单选框_Sonavo专辑"),
        };
        QCOMPARE(FocusedName(), order[0]);
        // What is wrong with the focus at this step, or nothing.
        auto problem = [this](const QString& expected) -> QString {
            QWidget* focused = QApplication::focusWidget();
            if (!focused) return QStringLiteral("no focus");
            const QRect place(focused->mapTo(window_.get(), QPoint(0, 0)), focused->size());
            if (!window_->rect().contains(place))
                return FocusedName() + QStringLiteral(" outside the window");
            if (FocusedName() != expected) return FocusedName() + QStringLiteral(" instead of ") + expected;
            return {};
        };
        // One round and back to the album box.
        for (int step = 1; step <= order.size(); ++step) {
            Press(Qt::Key_Tab);
            const QString wrong = problem(order[step % order.size()]);
            QVERIFY2(wrong.isEmpty(), qPrintable(QStringLiteral("Tab %1: ").arg(step) + wrong));
        }
        for (int step = order.size() - 1; step >= 0; --step) {
            Press(Qt::Key_Tab, Qt::ShiftModifier);
            const QString wrong = problem(order[step]);
            QVERIFY2(wrong.isEmpty(), qPrintable(QStringLiteral("Shift+Tab to %1: ").arg(step) + wrong));
        }
        // The open-new-version button, once shown, is the last stop of the lower area.
        tk_->WriteVisible(MainControl(names::kOpenNewVersion), true);
        QVERIFY(TabTo(Widget<QWidget>("超级链接框1")));
        Press(Qt::Key_Tab);
        const QString wrong = problem(QStringLiteral("按钮_打开新版本"));
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
    }

    // The hyperlink is a keyboard stop as well: Return on it opens the platform's home page.
    void returnOpensTheFocusedLink() {
        OpenActiveWindow();
        UrlRecorder recorder;
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &recorder, "Open");
        const bool reached = TabTo(Widget<QWidget>("超级链接框1"));
        if (reached) Press(Qt::Key_Return);
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
        QVERIFY(reached);
        QCOMPARE(recorder.opened.size(), std::size_t(1));
        QCOMPARE(recorder.opened[0],
                 QUrl(QStringLiteral("https://") + Q(os::PlatformHost()) + QLatin1Char('/')));
    }

    // The log box shows what the jobs write: Tab passes on, typing changes nothing, and its
    // text can still be selected and copied with the keyboard.
    void logBoxIsReadOnlyAndLetsTabPass() {
        OpenActiveWindow();
        const ControlRef logBox = MainControl(names::kLogBox);
        tk_->AppendText(logBox, Gbk("下载地址：https://127.0.0.1:9/qinggan/5/p1/\r\n"));
        const std::string logged = tk_->ReadText(logBox);
        auto* log = Widget<QPlainTextEdit>("编辑框15");
        QVERIFY(TabTo(log));
        for (char typed : {'x', '1', ' '})
            QTest::keyClick(window_->windowHandle(), typed);
        Press(Qt::Key_Backspace);
        Press(Qt::Key_Return);
        QCOMPARE(tk_->ReadText(logBox), logged);

        QGuiApplication::clipboard()->clear();
        Press(Qt::Key_A, Qt::ControlModifier);
        Press(Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QGuiApplication::clipboard()->text(), log->toPlainText());

        Press(Qt::Key_Tab);
        QCOMPARE(FocusedName(), QStringLiteral("选择框_mp3"));
        QCOMPARE(tk_->ReadText(logBox), logged);
    }

    // Space and Return on a focused button do what a click does. (按钮1, whose click ends the
    // program, is pressed in the program's own test.)
    void keysPressTheFocusedButton_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<int>("key");
        for (const char* button : {"按钮3", "按钮2", "按钮6", "按钮_打开新版本"}) {
            for (const auto& [key, keyName] :
                 {std::pair{Qt::Key_Space, "Space"}, std::pair{Qt::Key_Return, "Return"}}) {
                const QString row = QString::fromUtf8(button) + QLatin1Char(' ') + QLatin1String(keyName);
                QTest::newRow(row.toUtf8().constData()) << QString::fromUtf8(button) << int(key);
            }
        }
    }

    void keysPressTheFocusedButton() {
        QFETCH(QString, button);
        QFETCH(int, key);
        OpenActiveWindow();
        const QString pasted = QStringLiteral("https://127.0.0.1:9/keji/1/2");
        QGuiApplication::clipboard()->setText(pasted);
        const ControlRef openNewVersion = MainControl(names::kOpenNewVersion);
        if (button == QStringLiteral("按钮_打开新版本")) {
            // As after an update that was stored; its file is gone by the time of the press.
            tk_->WriteText(openNewVersion, Gbk("打开：sonavo-2.0"));
            tk_->Write(openNewVersion, Prop::Marker, Gbk("升级"));
            tk_->WriteVisible(openNewVersion, true);
        }
        auto* target =
            qobject_cast<QPushButton*>(tk_->ControlObject(MainWindowName(), app::GbkFromQt(button)));
        QVERIFY(target);
        QVERIFY(TabTo(target));

        // Boxes the press opens are read and closed, whether they are modal or not.
        QStringList shown;
        QTimer closer;
        connect(&closer, &QTimer::timeout, [&] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                auto* box = qobject_cast<QMessageBox*>(w);
                if (!box || !box->isVisible()) continue;
                shown << box->text();
                box->close();
            }
        });
        closer.start(20);
        const auto before = std::chrono::steady_clock::now();
        Press(Qt::Key(key));

        if (button == QStringLiteral("按钮3")) {
            QCOMPARE(Widget<QLineEdit>("编辑框_Sonavo单个")->text(), pasted);
            QVERIFY(Widget<QRadioButton>("单选框_Sonavo单个")->isChecked());
        } else if (button == QStringLiteral("按钮2")) {
            QCOMPARE(shown, QStringList{QStringLiteral("保存配置成功")});
            QVERIFY(ReadSettingsFile(runDir_->path()).find("编辑框_开始页面=1\r\n") != std::string::npos);
        } else if (button == QStringLiteral("按钮6")) {
            // The album job ran: without an album address it says so and ends.
            QTRY_COMPARE_WITH_TIMEOUT(shown, QStringList{QStringLiteral("请输入Sonavo网专辑地址")}, 10000);
            QTRY_VERIFY_WITH_TIMEOUT(!window_->JobRunning(), 10000);
        } else {
            // The new version's file is missing: after its wait of a second the click says
            // the update failed, and the program goes on.
            QVERIFY(std::chrono::steady_clock::now() - before >= std::chrono::seconds(1));
            QCOMPARE(Q(tk_->ReadText(MainControl(names::kUpdateStatus))),
                     QStringLiteral("抱歉，自动更新失败，请到官网下载，下载后，把文件复制到当前目录"));
        }
        closer.stop();
        QCOMPARE(window_->focusWidget(), target);
    }

    void updateDisplayStartsQuiet() {
        OpenWindow();
        auto* status = Widget<QLabel>("标签_更新状态");
        auto* open = Widget<QPushButton>("按钮_打开新版本");
        QVERIFY(status && open);
        QVERIFY(status->isHidden());
        QVERIFY(open->isHidden());
        // The status line shows up once something is written to it.
        tk_->WriteText(MainControl("标签_更新状态"), Gbk("开始更新"));
        QVERIFY(!status->isHidden());
        QCOMPARE(status->text(), QStringLiteral("开始更新"));
    }
};

QTEST_MAIN(MainWindowTest)
#include "main_window_test.moc"
