// The window's hold on its download job, in the real window against sonavo-sim: one job at a
// time, a press of 按钮6 while it runs offers to stop it, and the bar and line under the start
// button follow the job and show how it ended.
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <memory>

#include "app/main_window.h"
#include "app/qt_toolkit.h"
#include "app_test_support.h"
#include "os/environment.h"
#include "support/sim_server.h"

using namespace sonavo;
using namespace sonavo::test;

namespace {

// Album 501 has a track that stalls after its first bytes, so it is still in flight whenever
// the test looks; album 502 downloads slowly (the simulator's rate limit) and has one track the
// server does not have.
const char* const kCatalogue = R"({
 "albums":[
  {"category":"qinggan","albumId":"501","pages":[
   [{"trackId":"5011","title":"slow","size":200000,"fault":"stall"},
    {"trackId":"5012","title":"next","size":1000}]]},
  {"category":"qinggan","albumId":"502","pages":[
   [{"trackId":"5021","title":"one","size":262144},
    {"trackId":"5022","title":"two","size":262144},
    {"trackId":"5023","title":"gone","size":1000,"fault":"404"}]]}]})";

const QString kStopQuestion = QStringLiteral("是否停止下载？");

int CountRequests(const SimServer& sim, const std::string& targetStart) {
    int count = 0;
    for (const SimRequest& request : sim.requests()) {
        if (request.target.rfind(targetStart, 0) == 0) ++count;
    }
    return count;
}

} // namespace

class JobControlGuiTest : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<SimServer> sim_;
    std::unique_ptr<SandboxDir> runDir_;
    std::unique_ptr<app::QtToolkit> tk_;
    std::unique_ptr<app::MainWindow> window_;

    template <typename T> T* Widget(const char* utf8Name) {
        return qobject_cast<T*>(tk_->ControlObject(MainWindowName(), Gbk(utf8Name)));
    }
    QProgressBar* Bar() {
        return window_->findChild<QProgressBar*>(QString::fromUtf8(app::kProgressBarName));
    }
    QLabel* Line() { return window_->findChild<QLabel*>(QString::fromUtf8(app::kProgressLineName)); }
    QPushButton* StartButton() { return Widget<QPushButton>("按钮6"); }

    QString PageUrl(const char* path) const {
        return QStringLiteral("https://") + QString::fromStdString(sim_->host()) + QLatin1Char('/') +
               QString::fromUtf8(path);
    }

    // A user's click: at the middle of the button, in window coordinates, to whatever lies there.
    void ClickStart() {
        QPushButton* button = StartButton();
        const QPoint at = button->mapTo(window_.get(), button->rect().center());
        QTest::mouseClick(window_->windowHandle(), Qt::LeftButton, Qt::NoModifier, at);
    }

    // Presses 按钮6 while a job runs: the press opens the stop question, modal, and returns once
    // it has been answered with the button captioned `answer`. The box as it was shown.
    struct ShownBox {
        QString text, title;
        QWidget* owner = nullptr;
        QStringList buttons;
    };
    ShownBox PressStartAndAnswer(const QString& answer) {
        ShownBox shown;
        QTimer answerer;
        connect(&answerer, &QTimer::timeout, [&] {
            QMessageBox* box = ShownMessageBox(kStopQuestion);
            if (!box) return;
            shown.text = box->text();
            shown.title = box->windowTitle();
            shown.owner = box->parentWidget();
            for (QAbstractButton* b : box->buttons())
                shown.buttons << b->text();
            answerer.stop();
            ClickBoxButton(answer);
        });
        answerer.start(20);
        // Bounded: should no box come, the answerer is gone with this scope and the click has
        // returned anyway (there was no modal loop to wait in).
        ClickStart();
        return shown;
    }

    void StartAlbum(const char* path) {
        auto* album = Widget<QLineEdit>("编辑框_Sonavo专辑");
        album->setText(PageUrl(path));
        Widget<QLineEdit>("编辑框_开始页面")->setText(QStringLiteral("1"));
        Widget<QLineEdit>("编辑框_结束页面")->setText(QStringLiteral("1"));
        ClickStart();
        QTRY_COMPARE_WITH_TIMEOUT(StartButton()->text(), QStringLiteral("正在下载中"), 10000);
    }

  private Q_SLOTS:
    void initTestCase() {
        SimOptions options;
        options.catalogueJson = kCatalogue;
        options.rateBytesPerSecond = 64 * 1024;
        options.stallSeconds = 120;
        sim_ = std::make_unique<SimServer>(options);
        sim_->useAsPlatform();
    }

    void init() {
        // A run directory of its own: no track counts as stored by an earlier test.
        runDir_ = std::make_unique<SandboxDir>();
        qputenv("SONAVO_RUN_DIR", QByteArray::fromStdString(runDir_->str()));
        sim_->clearRequests();
        tk_ = std::make_unique<app::QtToolkit>();
        window_ = app::CreateMainWindow(*tk_);
        window_->show();
        QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
    }

    void cleanup() {
        // A job still at work: answer its boxes and let it end. One that does not end in time
        // keeps the window and the toolkit, so that it never meets freed objects.
        if (!tk_) return;
        const bool ended = waitFor(
            [&] {
                ClickBoxButton(QStringLiteral("确定"));
                QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
                return !window_->JobRunning();
            },
            std::chrono::seconds(60));
        if (!ended) {
            (void)window_.release();
            (void)tk_.release();
            return;
        }
        window_.reset();
        tk_.reset();
    }

    // While a job runs, 按钮6 starts no second one: it asks whether to stop. Cancel leaves the
    // job at work; OK stops it within a few seconds, keeping the partial file of the track in
    // flight for a later resume.
    void pressWhileAJobRunsAsksToStop() {
        StartAlbum("qinggan/501/");
        const auto partial = runDir_->path() / "qinggan" / "1.slow.m4a.part";
        // Bytes have come: a fetch stopped before its first byte would leave no partial file.
        std::error_code noSize;
        QTRY_VERIFY_WITH_TIMEOUT(std::filesystem::file_size(partial, noSize) > 0 && !noSize, 20000);

        const ShownBox cancelled = PressStartAndAnswer(QStringLiteral("取消"));
        QCOMPARE(cancelled.text, kStopQuestion);
        QCOMPARE(cancelled.title, QStringLiteral("信息："));
        QCOMPARE(cancelled.owner, window_.get());
        QCOMPARE(cancelled.buttons, (QStringList{QStringLiteral("确定"), QStringLiteral("取消")}));
        QVERIFY(window_->JobRunning());
        QCOMPARE(StartButton()->text(), QStringLiteral("正在下载中"));
        QVERIFY(!Q(tk_->ReadText(MainControl(names::kLogBox))).contains(QStringLiteral("下载已停止")));

        const ShownBox confirmed = PressStartAndAnswer(QStringLiteral("确定"));
        QCOMPARE(confirmed.text, kStopQuestion);
        QTRY_VERIFY_WITH_TIMEOUT(!window_->JobRunning(), 5000);
        QCOMPARE(StartButton()->text(), QStringLiteral("开始下载"));
        const QString log = Widget<QPlainTextEdit>("编辑框15")->toPlainText();
        QVERIFY2(log.endsWith(QStringLiteral("\n下载已停止.\n")), qPrintable(log));
        // A stopped job ends without the closing box.
        QVERIFY(!ShownMessageBox(QStringLiteral("下载完毕")));
        QVERIFY(std::filesystem::exists(partial));
        QVERIFY(!std::filesystem::exists(runDir_->path() / "qinggan" / "1.slow.m4a"));
        QVERIFY2(Line()->text().startsWith(QStringLiteral("已完成 ")), qPrintable(Line()->text()));

        // One job asked the server: the page and the stalled track's audio once each.
        QCOMPARE(CountRequests(*sim_, "/revision/album/v1/getTracksList?albumId=501&"), 1);
        QCOMPARE(CountRequests(*sim_, "/revision/play/v1/audio?id=5011&"), 1);
        QCOMPARE(CountRequests(*sim_, "/audio/5011.m4a"), 1);
    }

    // The bar and the line move while the tracks come in, from a tick of the window's timer;
    // at the end the bar is full and the line tells how many tracks were stored and failed.
    void progressFollowsTheJob() {
        QProgressBar* bar = Bar();
        QLabel* line = Line();
        QVERIFY(bar && line);
        QVERIFY(bar->isHidden());
        QVERIFY(line->isHidden());
        // Below the start button, clear of every control of the window.
        QVERIFY(bar->geometry().top() > StartButton()->mapTo(window_.get(), QPoint(0, 0)).y());
        for (QWidget* shown : {static_cast<QWidget*>(bar), static_cast<QWidget*>(line)}) {
            QVERIFY(window_->rect().contains(shown->geometry()));
            for (const ControlSpec& c : MainWindowSpec(os::PlatformHost()).controls) {
                auto* other = qobject_cast<QWidget*>(tk_->ControlObject(MainWindowName(), c.name));
                if (!other || other->isHidden() || other == window_.get()) continue;
                const QRect rect(other->mapTo(window_.get(), QPoint(0, 0)), other->size());
                QVERIFY2(!rect.intersects(shown->geometry()), qPrintable(Q(c.name)));
            }
        }

        // Letters in 同时下载 give the default: the box shows the number the job uses.
        auto* parallel = Widget<QLineEdit>("编辑框_同时下载");
        parallel->setText(QStringLiteral("三"));
        StartAlbum("qinggan/502/");
        QCOMPARE(parallel->text(), QStringLiteral("3"));
        QVERIFY(!bar->isHidden());
        QVERIFY(!line->isHidden());
        const QRegularExpression running(
            QStringLiteral(R"(^已完成 \d/\d  \d+(\.\d)? [KM]?B  \d+(\.\d)? [KM]?B/s$)"));
        QList<int> values;
        QStringList lines;
        const bool boxShown = waitFor(
            [&] {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
                if (ShownMessageBox(QStringLiteral("下载完毕"))) return true;
                if (values.isEmpty() || values.last() != bar->value()) values << bar->value();
                if (lines.isEmpty() || lines.last() != line->text()) lines << line->text();
                return false;
            },
            std::chrono::seconds(60));
        QVERIFY(boxShown);
        const QString outcome = QStringLiteral("已完成 3/3：成功 2，失败 1，跳过 0");
        // The job's end may have been shown a tick before its box.
        for (const QString& l : lines)
            QVERIFY2(running.match(l).hasMatch() || l == outcome, qPrintable(l));
        QList<int> between;
        for (int v : values) {
            if (v > 0 && v < 1000) between << v;
        }
        QVERIFY2(between.size() >= 2, qPrintable(QStringLiteral("%1 values").arg(between.size())));
        QVERIFY(std::is_sorted(values.begin(), values.end()));
        QVERIFY2(std::any_of(lines.begin(), lines.end(),
                             [](const QString& l) { return !l.endsWith(QStringLiteral("  0 B/s")); }),
                 qPrintable(lines.join(QLatin1Char('|'))));

        // While the box is open, the box and the line under the start button tell how it ended.
        QCOMPARE(ShownMessageBox(QStringLiteral("下载完毕"))->informativeText(), outcome);
        QTRY_COMPARE_WITH_TIMEOUT(line->text(), outcome, 5000);
        QCOMPARE(bar->value(), 1000);
        QVERIFY(ClickBoxButton(QStringLiteral("确定")));
        QTRY_VERIFY_WITH_TIMEOUT(!window_->JobRunning(), 10000);
        QCOMPARE(line->text(), outcome);
        QCOMPARE(bar->value(), 1000);
        QCOMPARE(bar->text(), QStringLiteral("100%"));
    }
};

QTEST_MAIN(JobControlGuiTest)
#include "job_control_gui_test.moc"
