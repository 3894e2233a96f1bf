// The Qt toolkit: properties, control lists, appending, message boxes, calls from worker
// threads, and the end of the program.
#include <QCheckBox>
#include <QClipboard>
#include <QDesktopServices>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "app/main_window.h"
#include "app/qt_toolkit.h"
#include "app_test_support.h"
#include "os/environment.h"

using namespace sonavo;
using namespace sonavo::test;

namespace {

// Child mode of this program: ends itself through EndProgram in the way named by the
// argument, so the parent can check the exit code and what the exit routine printed.
int RunEndProgramChild(int argc, char** argv, const std::string& how) {
    QApplication application(argc, argv);
    app::QtToolkit tk;
    // The pre-increment makes the first run print "exit routine 1" and a second one "exit routine
    // 2". The parent compares the whole output with the single first line, so both a missing and a
    // repeated run show up there.
    std::atomic<int> runs{0};
    tk.SetExitRoutine([&runs] {
        // Buffered on purpose: EndProgram must flush it before the process goes.
        std::cout << "exit routine " << ++runs << '\n';
    });
    // Nothing joins these threads, because EndProgram is expected to end the process while exec()
    // still runs. Destroying the vector with joinable threads in it would call std::terminate.
    std::vector<std::thread> workers;
    // The zero timer fires only once exec() runs, so EndProgram is called from inside the event
    // loop on the GUI thread.
    if (how == "gui") {
        QTimer::singleShot(0, [&tk] { tk.EndProgram(7); });
    } else if (how == "workers") {
        // Two threads end the program at once, while a third waits in a message box.
        workers.emplace_back([&tk] { tk.MessageBox(Gbk("等待")); });
        // The 50 ms give the first worker time to get its box open. The callback runs on the GUI
        // thread, as did the emplace_back above, so the vector is touched by one thread only.
        QTimer::singleShot(50, [&] {
            for (int i = 0; i < 2; ++i)
                workers.emplace_back([&tk] { tk.EndProgram(7); });
        });
    }
    QApplication::exec();
    return 3; // not reached when EndProgram works
}

} // namespace

// QTest runs each slot as a test, once for every row its _data partner adds, and puts init() and
// cleanup() around each row. Every row therefore starts with a fresh toolkit and window, and
// nothing written to a control carries over. The tests run on the GUI thread, so calls made by
// worker threads can only finish while the test lets events be processed.
class QtToolkitTest : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<SandboxDir> runDir_;
    // The window is built from *tk_, so the toolkit is declared first and destroyed after it.
    // cleanup() keeps the same order.
    std::unique_ptr<app::QtToolkit> tk_;
    std::unique_ptr<app::MainWindow> window_;
    // Closes boxes nobody answers, so a box that holds up the test's own code ends in a
    // failure instead of a hang.
    QTimer watchdog_;

    // Gives null when the control is not a T. The callers use the result unchecked, so T has to
    // match the control's real class.
    template <typename T> T* Widget(const char* utf8Name) {
        return qobject_cast<T*>(tk_->ControlObject(MainWindowName(), Gbk(utf8Name)));
    }

  private Q_SLOTS:
    void initTestCase() {
        runDir_ = std::make_unique<SandboxDir>();
        // Has to be set before init() creates the first toolkit and window. The child processes
        // get it too, as they start from a copy of this environment.
        qputenv("SONAVO_RUN_DIR", QByteArray::fromStdString(runDir_->str()));
    }

    void init() {
        // init() runs before every row, so without this each pass would add one more connection to
        // the same timer.
        watchdog_.disconnect();
        connect(&watchdog_, &QTimer::timeout, [] {
            if (QMessageBox* box = OpenMessageBox()) box->close();
        });
        // The interval is longer than the 10-second limit of a single waiting step, so such a step
        // reports its own failure first. The timer repeats, so several forgotten boxes are closed
        // one after the other.
        watchdog_.start(15000);
        tk_ = std::make_unique<app::QtToolkit>();
        window_ = app::CreateMainWindow(*tk_);
        window_->show();
        QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
    }

    void cleanup() {
        watchdog_.stop();
        window_.reset();
        tk_.reset();
    }

    void writeThenRead_data() {
        QTest::addColumn<QString>("control");
        // The property travels as an int, which a QTest column takes without a metatype being
        // registered; writeThenRead() casts it back to Prop.
        QTest::addColumn<int>("prop");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("readBack");
        QTest::addColumn<QString>("shown"); // what the widget shows; empty: not checked
        const int text = int(Prop::Text);
        QTest::newRow("button caption") << "按钮6" << text << "正在下载中"
                                        << "正在下载中"
                                        << "正在下载中";
        // Qt takes a single & in a button's text as the mark of a shortcut letter, and && as a
        // plain ampersand. So "a&b" has to reach the widget as "a&&b" and still read back as
        // "a&b".
        QTest::newRow("ampersand is no mnemonic") << "按钮_打开新版本" << text << "打开：a&b"
                                                  << "打开：a&b"
                                                  << "打开：a&&b";
        QTest::newRow("check box caption") << "选择框_mp3" << text << "安装完成"
                                           << "安装完成"
                                           << "安装完成";
        // Callers use \r\n while the widget holds \n, so the text is converted both ways: "一\r\n二"
        // is stored as "一\n二" and read back with \r\n. The log row below checks the same for a
        // text that ends in a line break.
        QTest::newRow("label lines") << "标签3" << text << "一\r\n二"
                                     << "一\r\n二"
                                     << "一\n二";
        QTest::newRow("label keeps markup as text") << "标签3" << text << "<b>x</b>"
                                                    << "<b>x</b>"
                                                    << "<b>x</b>";
        QTest::newRow("log lines") << "编辑框15" << text << "甲\r\n乙\r\n"
                                   << "甲\r\n乙\r\n"
                                   << "甲\n乙\n";
        QTest::newRow("edit box") << "编辑框_开始页面" << text << "12"
                                  << "12"
                                  << "12";
        QTest::newRow("group box") << "分组框4" << text << "标题"
                                   << "标题"
                                   << "标题";
        // An empty control name stands for the window itself.
        QTest::newRow("window caption") << "" << text << "新标题"
                                        << "新标题"
                                        << "新标题";
        // States are passed as text, "1" for on and "0" for off. The empty last column limits this
        // row to the read-back check.
        QTest::newRow("tick") << "选择框_mp3" << int(Prop::Checked) << "1"
                              << "1"
                              << "";
        QTest::newRow("untick") << "选择框_保留m4a" << int(Prop::Checked) << "0"
                                << "0"
                                << "";
        QTest::newRow("select radio") << "单选框_Sonavo单个" << int(Prop::Checked) << "1"
                                      << "1"
                                      << "";
        QTest::newRow("stop timer") << "时钟1" << int(Prop::TimerPeriod) << "0"
                                    << "0"
                                    << "";
        QTest::newRow("restart timer") << "时钟1" << int(Prop::TimerPeriod) << "5000"
                                       << "5000"
                                       << "";
        QTest::newRow("show") << "按钮_打开新版本" << int(Prop::Visible) << "1"
                              << "1"
                              << "";
        QTest::newRow("hide") << "按钮6" << int(Prop::Visible) << "0"
                              << "0"
                              << "";
        QTest::newRow("marker") << "按钮_打开新版本" << int(Prop::Marker) << "升级"
                                << "升级"
                                << "";
        // Writing to a name the window does not have must do no harm, and reading it gives an
        // empty string.
        QTest::newRow("unknown control") << "按钮99" << text << "x"
                                         << ""
                                         << "";
    }

    void writeThenRead() {
        QFETCH(QString, control);
        QFETCH(int, prop);
        QFETCH(QString, value);
        QFETCH(QString, readBack);
        QFETCH(QString, shown);
        const ControlRef ref{MainWindowName(), app::GbkFromQt(control)};
        tk_->Write(ref, Prop(prop), app::GbkFromQt(value));
        QCOMPARE(Q(tk_->Read(ref, Prop(prop))), readBack);
        if (shown.isEmpty()) return;
        QObject* object = control.isEmpty() ? window_.get() : tk_->ControlObject(ref.window, ref.name);
        QString actual;
        // The window comes first because its caption is windowTitle(), not a text() of its own.
        // The QAbstractButton branch covers push buttons, check boxes and radio buttons alike. If
        // no branch fits, actual stays empty and the comparison fails, since shown is not empty
        // here.
        if (object == window_.get())
            actual = window_->windowTitle();
        else if (auto* b = qobject_cast<QAbstractButton*>(object))
            actual = b->text();
        else if (auto* l = qobject_cast<QLabel*>(object))
            actual = l->text();
        else if (auto* e = qobject_cast<QPlainTextEdit*>(object))
            actual = e->toPlainText();
        else if (auto* g = qobject_cast<QGroupBox*>(object))
            actual = g->title();
        else if (auto* l = qobject_cast<QLineEdit*>(object))
            actual = l->text();
        QCOMPARE(actual, shown);
    }

    void findControlsInDesignOrder_data() {
        QTest::addColumn<QString>("typeName");
        QTest::addColumn<QStringList>("expected");
        // The lists are compared element by element, so the order counts as much as the names. It
        // is not alphabetical: "选择框_保留m4a" comes before "选择框_mp3".
        QTest::newRow("edit boxes") << "编辑框" << QStringList{"编辑框_Sonavo单个", "编辑框15",
                                                               "编辑框_Sonavo专辑", "编辑框_开始页面",
                                                               "编辑框_结束页面",   "编辑框_同时下载"};
        QTest::newRow("check boxes") << "选择框"
                                     << QStringList{"选择框_保留m4a", "选择框_mp3", "选择框_跳过已下载"};
        QTest::newRow("radio buttons") << "单选框" << QStringList{"单选框_Sonavo单个", "单选框_Sonavo专辑"};
        // The type name has to match in full: "编辑" is only the start of "编辑框" and finds nothing.
        QTest::newRow("no prefix match") << "编辑" << QStringList{};
        QTest::newRow("unzip component") << "ZIP压缩" << QStringList{"ZIP压缩1"};
    }

    void findControlsInDesignOrder() {
        QFETCH(QString, typeName);
        QFETCH(QStringList, expected);
        QStringList found;
        for (const std::string& name : tk_->FindControls(MainWindowName(), app::GbkFromQt(typeName))) {
            found << Q(name);
        }
        QCOMPARE(found, expected);
        // The same type asked for in another window gives an empty list, so the window name is
        // really taken into account.
        QVERIFY(tk_->FindControls(Gbk("别的窗口"), app::GbkFromQt(typeName)).empty());
    }

    void appendKeepsCaretAtEnd() {
        const ControlRef log = MainControl("编辑框15");
        tk_->WriteText(log, Gbk("开始\r\n"));
        auto* edit = Widget<QPlainTextEdit>("编辑框15");
        // The caret sits at the start when the append comes: the text still goes to the end.
        QTextCursor start = edit->textCursor();
        start.movePosition(QTextCursor::Start);
        edit->setTextCursor(start);
        std::string expected = Gbk("开始\r\n");
        // Sixty lines are meant to be more than the box can show. Without a scroll range the bar's
        // value and maximum would both be 0 and the last comparison would prove nothing, hence the
        // check that maximum() is above 0.
        for (int i = 0; i < 60; ++i) {
            const std::string line = Gbk("第") + std::to_string(i) + Gbk("行 下载中...\r\n");
            tk_->AppendText(log, line);
            expected += line;
        }
        // This piece has no line end. AppendText must not add a break of its own, before or after
        // it, or the comparison with expected fails.
        tk_->AppendText(log, Gbk(" 下载完成."));
        expected += Gbk(" 下载完成.");
        QCOMPARE(Q(tk_->ReadText(log)), Q(expected));
        QVERIFY(edit->textCursor().atEnd());
        QScrollBar* bar = edit->verticalScrollBar();
        QVERIFY(bar->maximum() > 0);
        QCOMPARE(bar->value(), bar->maximum());
    }

    // Worker threads write and append while the GUI thread runs; each call has taken effect
    // on the window when it returns.
    void workerCallsTakeEffectBeforeReturning() {
        const ControlRef button = MainControl("按钮6");
        const ControlRef log = MainControl("编辑框15");
        tk_->WriteText(log, {});
        tk_->WriteText(MainControl("编辑框_Sonavo专辑"), Gbk("专辑地址"));
        constexpr int kRounds = 200;
        // -1 means that no write has returned yet; until then the button may still show its old
        // caption, and the loop below skips its check.
        std::atomic<int> written{-1};
        std::atomic<bool> done{false};
        std::string readByWorker;
        app::QtToolkit& tk = *tk_;
        std::thread worker([&] {
            readByWorker = tk.ReadText(MainControl("编辑框_Sonavo专辑"));
            for (int i = 0; i < kRounds; ++i) {
                tk.WriteText(button, "n=" + std::to_string(i));
                // Stored only after WriteText has returned, which is what the check on the GUI
                // thread relies on. With written at 4 the button shows n=4, or n=5 if the next
                // write has taken effect but is not stored yet. It cannot show n=6, because 5 is
                // stored before that write begins.
                written = i;
                tk.AppendText(log, std::to_string(i) + "\r\n");
            }
            done = true;
        });
        auto* widget = Widget<QPushButton>("按钮6");
        bool consistent = true;
        for (int spin = 0; spin < 100000 && !done; ++spin) {
            // This is where the worker's calls get carried out, so the worker moves on only while
            // this loop turns. The spin limit ends the loop should done never be set.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            const int last = written;
            if (last < 0) continue;
            // Nothing changes the button while this thread checks it; it shows the last
            // returned write or the one after it.
            const QString text = widget->text();
            if (text != QStringLiteral("n=%1").arg(last) && text != QStringLiteral("n=%1").arg(last + 1)) {
                // Noted in a flag and checked after the join: QVERIFY returns from the function on
                // failure, and leaving with the thread still joinable would call std::terminate.
                consistent = false;
            }
        }
        // Once done is set the worker makes no more toolkit calls, so this thread can block
        // without processing events. The join also makes the plain string readByWorker ready to be
        // read here.
        worker.join();
        QVERIFY(done);
        QVERIFY(consistent);
        QCOMPARE(readByWorker, Gbk("专辑地址"));
        QCOMPARE(widget->text(), QStringLiteral("n=%1").arg(kRounds - 1));
        std::string expected;
        for (int i = 0; i < kRounds; ++i)
            expected += std::to_string(i) + "\r\n";
        QCOMPARE(tk_->ReadText(log), expected);
    }

    void messageBoxFromWorker_data() {
        QTest::addColumn<int>("buttons");
        QTest::addColumn<QString>("title"); // empty: none given
        QTest::addColumn<bool>("owned");
        QTest::addColumn<QString>("press"); // button caption, or "esc"
        QTest::addColumn<int>("result");
        // The result is 0 for 确定 and 1 for 取消. Escape counts as 取消 where the box has that button,
        // and as 确定 where it is the only one.
        QTest::newRow("ok, default title") << int(kOk) << QString() << false << "确定" << 0;
        QTest::newRow("ok, owned") << int(kOk) << QString() << true << "确定" << 0;
        QTest::newRow("ok/cancel, ok") << int(kOkCancel) << "发现新版本，是否更新" << false << "确定" << 0;
        QTest::newRow("ok/cancel, cancel") << int(kOkCancel) << "发现新版本，是否更新" << true << "取消" << 1;
        QTest::newRow("ok/cancel, escape") << int(kOkCancel) << QString() << false << "esc" << 1;
        QTest::newRow("ok, escape") << int(kOk) << QString() << false << "esc" << 0;
    }

    void messageBoxFromWorker() {
        QFETCH(int, buttons);
        QFETCH(QString, title);
        QFETCH(bool, owned);
        QFETCH(QString, press);
        QFETCH(int, result);

        app::QtToolkit& tk = *tk_;
        // Starts at -1, which is neither of the two results, so an answer that was never stored
        // cannot pass for a real one.
        int answer = -1;
        BoxWorker worker([&] {
            std::optional<std::string> t;
            // An empty title in the row is passed on as no title at all, not as an empty one. That
            // is what brings up the default "信息：" checked below.
            if (!title.isEmpty()) t = app::GbkFromQt(title);
            std::optional<std::string> owner;
            if (owned) owner = MainWindowName();
            answer = tk.MessageBox(Gbk("下载完毕"), buttons, t, owner);
        });

        // The GUI thread keeps serving its timers while the worker waits for the answer.
        int ticks = 0;
        QTimer ticker;
        connect(&ticker, &QTimer::timeout, [&ticks] { ++ticks; });
        ticker.start(5);
        QTRY_VERIFY_WITH_TIMEOUT(OpenMessageBox() != nullptr, 10000);
        // Counting starts anew once the box is up. Five more ticks show that the open box does not
        // stop the event loop, and the check after them shows that the worker is still held.
        const int ticksAtOpen = ticks;
        QTRY_VERIFY_WITH_TIMEOUT(ticks >= ticksAtOpen + 5, 10000);
        QVERIFY(!worker.returned());

        QMessageBox* box = OpenMessageBox();
        QCOMPARE(box->text(), QStringLiteral("下载完毕"));
        QCOMPARE(box->windowTitle(), title.isEmpty() ? QStringLiteral("信息：") : title);
        // The owner becomes the box's parent, and without one there is none. The box is
        // application modal in both cases.
        QCOMPARE(box->parentWidget(), owned ? static_cast<QWidget*>(window_.get()) : nullptr);
        QCOMPARE(box->windowModality(), Qt::ApplicationModal);
        QStringList captions;
        for (QAbstractButton* b : box->buttons())
            captions << b->text();
        // The order of the buttons depends on the platform's style, so both lists are sorted
        // before they are compared.
        captions.sort();
        QStringList expectedCaptions{QStringLiteral("确定")};
        if (buttons == kOkCancel) expectedCaptions << QStringLiteral("取消");
        expectedCaptions.sort();
        QCOMPARE(captions, expectedCaptions);

        if (press == QLatin1String("esc"))
            QTest::keyClick(box, Qt::Key_Escape);
        else
            QVERIFY(ClickBoxButton(press));
        QTRY_VERIFY_WITH_TIMEOUT(worker.returned(), 10000);
        worker.Finish();
        QCOMPARE(answer, result);
    }

    // Each box holds up only the worker that opened it: closing the older box first lets its
    // worker go on while the newer one still waits.
    void boxesOfTwoWorkersAreIndependent() {
        app::QtToolkit& tk = *tk_;
        int answerA = -1;
        int answerB = -1;
        BoxWorker first([&] { answerA = tk.MessageBox(Gbk("甲"), kOkCancel); });
        QTRY_VERIFY_WITH_TIMEOUT(ShownMessageBox(QStringLiteral("甲")) != nullptr, 10000);
        // Started only when the first box is on screen, so that 甲 is surely the older of the two.
        BoxWorker second([&] { answerB = tk.MessageBox(Gbk("乙"), kOkCancel); });
        QTRY_VERIFY_WITH_TIMEOUT(ShownMessageBox(QStringLiteral("乙")) != nullptr, 10000);

        // A worker's property calls still go through while both boxes are open.
        std::atomic<bool> wrote{false};
        BoxWorker writer([&] {
            tk.WriteText(MainControl("按钮6"), Gbk("正在下载中"));
            wrote = true;
        });
        QTRY_VERIFY_WITH_TIMEOUT(wrote.load(), 10000);
        QCOMPARE(Widget<QPushButton>("按钮6")->text(), QStringLiteral("正在下载中"));

        QMessageBox* boxA = ShownMessageBox(QStringLiteral("甲"));
        QVERIFY(boxA);
        // The button is looked for in this very box. ClickBoxButton takes only a caption, which
        // does not tell two open boxes with the same buttons apart.
        for (QAbstractButton* b : boxA->buttons()) {
            if (b->text() == QStringLiteral("取消")) b->click();
        }
        QTRY_VERIFY_WITH_TIMEOUT(first.returned(), 10000);
        QCOMPARE(answerA, 1);
        // Closing 甲 must leave the other worker waiting and its box on screen. Only the click on 乙
        // below lets it return.
        QVERIFY(!second.returned());
        QVERIFY(ShownMessageBox(QStringLiteral("乙")) != nullptr);

        QMessageBox* boxB = ShownMessageBox(QStringLiteral("乙"));
        for (QAbstractButton* b : boxB->buttons()) {
            if (b->text() == QStringLiteral("确定")) b->click();
        }
        QTRY_VERIFY_WITH_TIMEOUT(second.returned(), 10000);
        QCOMPARE(answerB, 0);
    }

    // A box opened on the GUI thread runs there until it is answered.
    void messageBoxOnTheGuiThread() {
        QString seen;
        // MessageBox does not return to this function until it is answered, so the click has to
        // come from a timer that the box's own event loop serves. It is started before the call
        // and looks every 20 ms until the box is there.
        QTimer closer;
        connect(&closer, &QTimer::timeout, [&] {
            if (QMessageBox* box = OpenMessageBox()) {
                seen = box->text();
                ClickBoxButton(QStringLiteral("取消"));
            }
        });
        closer.start(20);
        // Bounded: should the click never land, the box is closed after ten seconds.
        QTimer::singleShot(10000, [] {
            if (QMessageBox* box = OpenMessageBox()) box->close();
        });
        const int answer = tk_->MessageBox(Gbk("保存配置成功"), kOkCancel, std::nullopt, MainWindowName());
        closer.stop();
        QCOMPARE(seen, QStringLiteral("保存配置成功"));
        QCOMPARE(answer, 1);
    }

    void clipboardText() {
        QGuiApplication::clipboard()->setText(QStringLiteral("剪贴板"));
        QCOMPARE(tk_->ClipboardText(), Gbk("剪贴板"));
        // An empty clipboard must give an empty string.
        QGuiApplication::clipboard()->clear();
        QCOMPARE(tk_->ClipboardText(), std::string());
    }

    void shellOpenTellsAddressFromPath_data() {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QUrl>("expected");
        QTest::newRow("web address") << "https://127.0.0.1:9/qinggan/1/"
                                     << QUrl(QStringLiteral("https://127.0.0.1:9/qinggan/1/"));
        QTest::newRow("folder") << "/tmp/下载 目录/"
                                << QUrl::fromLocalFile(QStringLiteral("/tmp/下载 目录/"));
        // Read as an address, "#b.txt" would be a fragment and the file would be /tmp/a.
        // fromLocalFile keeps the # as part of the name, and the toolkit has to treat a path the
        // same way.
        QTest::newRow("file with a hash")
            << "/tmp/a#b.txt" << QUrl::fromLocalFile(QStringLiteral("/tmp/a#b.txt"));
    }

    void shellOpenTellsAddressFromPath() {
        QFETCH(QString, target);
        QFETCH(QUrl, expected);
        UrlRecorder recorder;
        // With these handlers set, Qt passes https and file addresses to the recorder's Open slot
        // instead of starting a browser or file manager.
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &recorder, "Open");
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &recorder, "Open");
        // From a worker: the call runs on the GUI thread, where the handlers live.
        app::QtToolkit& tk = *tk_;
        std::thread worker([&] { tk.ShellOpen(app::GbkFromQt(target)); });
        // Waiting this way keeps events running, which the worker's call needs. A join placed
        // first would block the GUI thread while the worker waits for it.
        QTRY_VERIFY_WITH_TIMEOUT(!recorder.opened.empty(), 10000);
        worker.join();
        // The handlers point to the local recorder, so they are taken off before it goes out of
        // scope.
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        QCOMPARE(recorder.opened.size(), std::size_t(1));
        QCOMPARE(recorder.opened[0], expected);
    }

    void endProgramRunsExitRoutineOnce_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("from the GUI thread") << "gui";
        QTest::newRow("from two workers while a box is open") << "workers";
    }

    // EndProgram ends the whole process, so it is tried in a second run of this same program. The
    // row's value goes to the child in an environment variable, which main() looks for.
    void endProgramRunsExitRoutineOnce() {
        QFETCH(QString, how);
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("SONAVO_APP_TEST_CHILD"), how);
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(child.waitForFinished(60000));
        // A crash would not count as a normal exit. Code 7 is the one given to EndProgram, whereas
        // 3 would mean that the child's event loop came back.
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 7);
        QCOMPARE(QString::fromUtf8(child.readAllStandardOutput()), QStringLiteral("exit routine 1\n"));
    }
};

int main(int argc, char** argv) {
    // Checked before anything else, because the child mode creates its own QApplication and a
    // process may have only one. This choice is also why the file has its own main() instead of
    // QTEST_MAIN.
    if (const char* how = std::getenv("SONAVO_APP_TEST_CHILD")) return RunEndProgramChild(argc, argv, how);
    QApplication application(argc, argv);
    QtToolkitTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "qt_toolkit_test.moc"
