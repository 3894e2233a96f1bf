// The start button in the real window: the selected job runs on its worker thread against
// sonavo-sim, shows its state on the button's caption, writes the log box and the files, and
// ends with the "下载完毕" box, which this test closes.
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include <memory>

#include "app/main_window.h"
#include "app/qt_toolkit.h"
#include "app_test_support.h"
#include "os/environment.h"
#include "support/sim_server.h"

using namespace sonavo;
using namespace sonavo::test;

namespace {

// Two pages of one album, and one single track. Every reply is held back a little, so the
// job runs long enough to be seen at work.
const char* const kCatalogue = R"({
 "albums":[{"category":"qinggan","albumId":"16218431","pages":[
   [{"trackId":"392140083","title":"第1集 开始","size":300000},
    {"trackId":"392140090","title":"A/B: C?","size":1000}],
   [{"trackId":"392140091","title":"第3集","size":5000}]]}],
 "tracks":[{"trackId":"452081022","title":"单曲","nickname":"作者 甲","size":70000}]})";

} // namespace

class AlbumJobGuiTest : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<SandboxDir> runDir_;
    std::unique_ptr<SimServer> sim_;
    std::unique_ptr<app::QtToolkit> tk_;
    std::unique_ptr<app::MainWindow> window_;

    template <typename T> T* Widget(const char* utf8Name) {
        return qobject_cast<T*>(tk_->ControlObject(MainWindowName(), Gbk(utf8Name)));
    }

    QString AudioUrl(const char* trackId) const {
        return QString::fromStdString(sim_->baseUrl()) + QStringLiteral("audio/") + QLatin1String(trackId) +
               QStringLiteral(".m4a");
    }
    QString PageUrl(const char* path) const {
        return QStringLiteral("https://") + QString::fromStdString(sim_->host()) + QLatin1Char('/') +
               QString::fromUtf8(path);
    }

    static void TypeInto(QLineEdit* edit, const QString& text) {
        edit->selectAll();
        QTest::keyClick(edit, Qt::Key_Delete);
        QTest::keyClicks(edit, text);
    }

  private Q_SLOTS:
    void initTestCase() {
        runDir_ = std::make_unique<SandboxDir>();
        qputenv("SONAVO_RUN_DIR", QByteArray::fromStdString(runDir_->str()));
        SimOptions options;
        options.catalogueJson = kCatalogue;
        options.latencyMs = 150;
        sim_ = std::make_unique<SimServer>(options);
        sim_->useAsPlatform();
    }

    void init() {
        tk_ = std::make_unique<app::QtToolkit>();
        window_ = app::CreateMainWindow(*tk_);
        window_->show();
        QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
    }

    void cleanup() {
        // A job that is still at work uses the window: answer its box and let it end. One
        // that does not end in time keeps the window and toolkit, so it never meets freed objects.
        if (!tk_) return;
        auto* button = Widget<QPushButton>("按钮6");
        const bool ended = waitFor(
            [&] {
                ClickBoxButton(QStringLiteral("确定"));
                QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
                return button->text() == QStringLiteral("开始下载");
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

    void startButtonRunsTheSelectedJob_data() {
        QTest::addColumn<bool>("album");
        QTest::addColumn<QStringList>("files");    // relative to the run directory
        QTest::addColumn<QStringList>("trackIds"); // in the order of files
        QTest::addColumn<QList<int>>("sizes");
        QTest::newRow("album, pages 1 to 2")
            << true << QStringList{"qinggan/1.第1集开始.m4a", "qinggan/2.AB-C.m4a", "qinggan/1.第3集.m4a"}
            << QStringList{"392140083", "392140090", "392140091"} << QList<int>{300000, 1000, 5000};
        QTest::newRow("single track")
            << false << QStringList{"作者甲/单曲.m4a"} << QStringList{"452081022"} << QList<int>{70000};
    }

    void startButtonRunsTheSelectedJob() {
        QFETCH(bool, album);
        QFETCH(QStringList, files);
        QFETCH(QStringList, trackIds);
        QFETCH(QList<int>, sizes);

        auto* button = Widget<QPushButton>("按钮6");
        auto* log = Widget<QPlainTextEdit>("编辑框15");
        QVERIFY(button && log);
        QCOMPARE(button->text(), QStringLiteral("开始下载"));
        log->setPlainText(QStringLiteral("上一次的日志\n"));

        if (album) {
            QVERIFY(Widget<QRadioButton>("单选框_Sonavo专辑")->isChecked());
            TypeInto(Widget<QLineEdit>("编辑框_Sonavo专辑"), PageUrl("qinggan/16218431/"));
            TypeInto(Widget<QLineEdit>("编辑框_开始页面"), QStringLiteral("1"));
            TypeInto(Widget<QLineEdit>("编辑框_结束页面"), QStringLiteral("2"));
        } else {
            QTest::mouseClick(Widget<QRadioButton>("单选框_Sonavo单个"), Qt::LeftButton);
            TypeInto(Widget<QLineEdit>("编辑框_Sonavo单个"), PageUrl("keji/8125936/452081022"));
        }

        QTest::mouseClick(button, Qt::LeftButton);
        // The handler only starts the job; the job itself marks the button.
        QTRY_COMPARE_WITH_TIMEOUT(button->text(), QStringLiteral("正在下载中"), 10000);

        QTRY_VERIFY_WITH_TIMEOUT(OpenMessageBox() != nullptr, 60000);
        QMessageBox* box = OpenMessageBox();
        QCOMPARE(box->text(), QStringLiteral("下载完毕"));
        QCOMPARE(box->windowTitle(), QStringLiteral("信息："));
        QCOMPARE(box->parentWidget(), window_.get());
        // The job waits in its box: the caption is still the busy one.
        QCOMPARE(button->text(), QStringLiteral("正在下载中"));

        for (int i = 0; i < files.size(); ++i) {
            const auto path = runDir_->path() / files[i].toStdString();
            QVERIFY2(std::filesystem::exists(path), qPrintable(files[i]));
            QVERIFY(ReadFileBytes(path) == SimAudioBytes(trackIds[i].toStdString(), sizes[i]));
        }

        const QString shown = log->toPlainText();
        QVERIFY2(!shown.contains(QStringLiteral("上一次的日志")), qPrintable(shown));
        if (album) {
            const QString expected =
                QStringLiteral("下载地址：") + PageUrl("qinggan/16218431/p1/") + "\n" + "qinggan1.第1集开始" +
                AudioUrl("392140083") + "下载中...\n 下载完成.\n" + "qinggan2.AB-C" + AudioUrl("392140090") +
                "下载中...\n 下载完成.\n" + QStringLiteral("下载地址：") + PageUrl("qinggan/16218431/p2/") +
                "\n" + "qinggan1.第3集" + AudioUrl("392140091") + "下载中...\n 下载完成.\n";
            QCOMPARE(shown, expected);
        } else {
            QVERIFY2(shown.contains(AudioUrl("452081022")), qPrintable(shown));
            QVERIFY2(shown.endsWith(QStringLiteral(" 下载完成\n")), qPrintable(shown));
        }

        QVERIFY(ClickBoxButton(QStringLiteral("确定")));
        QTRY_COMPARE_WITH_TIMEOUT(button->text(), QStringLiteral("开始下载"), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(OpenMessageBox() == nullptr, 10000);
    }
};

QTEST_MAIN(AlbumJobGuiTest)
#include "album_job_gui_test.moc"
