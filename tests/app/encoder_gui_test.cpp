// The encoder download in the real window: a user ticks 选择框_mp3, and its caption shows the
// download's figures while the window goes on serving the user, then the installed encoder.
#include <QCheckBox>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>

#include <filesystem>
#include <memory>
#include <string>

#include "app/main_window.h"
#include "app/qt_toolkit.h"
#include "app_test_support.h"
#include "mp3/encoder_installer.h"
#include "support/encoder_archive.h"
#include "support/sim_server.h"

using namespace sonavo;
using namespace sonavo::test;

class EncoderGuiTest : public QObject {
    Q_OBJECT

  private:
    SandboxDir keys_, serverFiles_, runDir_;
    std::unique_ptr<SimServer> sim_;
    std::unique_ptr<app::QtToolkit> tk_;
    std::unique_ptr<app::MainWindow> window_;
    qint64 archiveSize_ = 0;

    QCheckBox* Mp3Box() {
        return qobject_cast<QCheckBox*>(tk_->ControlObject(MainWindowName(), Gbk("选择框_mp3")));
    }

  private Q_SLOTS:
    void initTestCase() {
        const SigningKey key = MakeSigningKey(keys_.path());
        qputenv("SONAVO_RELEASE_KEY", QByteArray::fromStdString(key.publicKey.string()));
        // Bytes that do not compress beside the encoder: at 512 KiB/s per connection the
        // download takes a few seconds.
        archiveSize_ = static_cast<qint64>(std::filesystem::file_size(BuildEncoderArchive(
            serverFiles_.path(), key, {{"doc/noise.bin", NoiseBytes(3 * 1024 * 1024), 0644, false, true}})));
        SimOptions options;
        options.staticDir = serverFiles_.path();
        options.rateBytesPerSecond = 512 * 1024;
        sim_ = std::make_unique<SimServer>(options);
        sim_->useAsPlatform();
        qputenv("SONAVO_RUN_DIR", QByteArray::fromStdString(runDir_.str()));
        tk_ = std::make_unique<app::QtToolkit>();
        window_ = app::CreateMainWindow(*tk_);
        window_->show();
        QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
    }

    void cleanupTestCase() {
        // The installer's thread writes through the toolkit: it ends before the toolkit goes.
        mp3::WaitUntilNoInstallation();
        window_.reset();
        tk_.reset();
    }

    void captionFollowsTheDownload() {
        QCheckBox* box = Mp3Box();
        QVERIFY(box && !box->isChecked());
        // The user's click, at the box's place in the window.
        QTest::mouseClick(window_->windowHandle(), Qt::LeftButton, Qt::NoModifier,
                          box->mapTo(window_.get(), QPoint(8, box->height() / 2)));
        QVERIFY(box->isChecked());

        // What the box reads, sampled from the window's own event loop while the download runs.
        QStringList seen;
        QTimer sampler;
        connect(&sampler, &QTimer::timeout, [&] {
            if (seen.isEmpty() || seen.back() != box->text()) seen << box->text();
        });
        sampler.start(20);
        const QString installed = QStringLiteral("音频输出为mp3格式（组件正常）");
        QTRY_COMPARE_WITH_TIMEOUT(box->text(), installed, 90000);
        sampler.stop();

        QCOMPARE(seen.front(), QStringLiteral("正在下载安装组件，请稍后"));
        // Growing figures of the one archive, several of them. (The final 100 % may stand too
        // briefly for the sampler: the unpacking follows at once.)
        const QRegularExpression figures(QStringLiteral("^已下载：(\\d+)/(\\d+)  进度：(\\d+)%$"));
        qint64 lastDone = -1, total = 0;
        int shown = 0;
        for (const QString& text : seen) {
            const QRegularExpressionMatch match = figures.match(text);
            if (!match.hasMatch()) continue;
            const qint64 done = match.captured(1).toLongLong();
            QVERIFY2(done > lastDone, qPrintable(text));
            lastDone = done;
            total = match.captured(2).toLongLong();
            ++shown;
        }
        QVERIFY2(shown >= 3, qPrintable(seen.join(QLatin1Char('|'))));
        QCOMPARE(total, archiveSize_);
        QVERIFY(std::filesystem::exists(runDir_.path() / "data" / "bin" / "ffmpeg"));
    }
};

QTEST_MAIN(EncoderGuiTest)
#include "encoder_gui_test.moc"
