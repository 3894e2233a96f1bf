// The real window program in a child process: the ways out and the screenshot option.
#include <QImage>
#include <QProcess>
#include <QTest>

#include <set>

#include "app_test_support.h"
#include "support/sim_server.h"
#include "version.h"

using namespace sonavo;
using namespace sonavo::test;

namespace {

const char* const kPresetSettings = "[编辑框]\n编辑框_Sonavo专辑=https://127.0.0.1:9/qinggan/5/\n";

struct Run {
    bool finished = false;
    QProcess::ExitStatus status = QProcess::CrashExit;
    int code = -1;
    QString output;
    QString errors;
};

Run RunProgram(const SandboxDir& runDir, const QStringList& arguments, const SimServer* sim = nullptr) {
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("SONAVO_RUN_DIR"), QString::fromStdString(runDir.str()));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // Nothing leaves the machine: the servers are sonavo-sim or a closed local port.
    env.insert(QStringLiteral("SONAVO_TOOL_SERVER"),
               sim ? QString::fromStdString(sim->baseUrl()) : QStringLiteral("https://127.0.0.1:9/"));
    env.insert(QStringLiteral("SONAVO_PLATFORM_HOST"),
               sim ? QString::fromStdString(sim->host()) : QStringLiteral("127.0.0.1:9"));
    if (sim) env.insert(QStringLiteral("SONAVO_CA_FILE"), QString::fromStdString(sim->caFile()));
    program.setProcessEnvironment(env);
    program.start(QStringLiteral(SONAVO_GUI_PATH), arguments);
    Run run;
    run.finished = program.waitForFinished(60000);
    if (!run.finished) {
        program.kill();
        program.waitForFinished(10000);
    }
    run.status = program.exitStatus();
    run.code = program.exitCode();
    run.output = QString::fromUtf8(program.readAllStandardOutput());
    run.errors = QString::fromUtf8(program.readAllStandardError());
    return run;
}

} // namespace

class ProgramTest : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void waysOut_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("saves");
        QTest::newRow("close box") << QStringList{"--close"} << true;
        QTest::newRow("按钮1") << QStringList{"--click", "按钮1"} << true;
        QTest::newRow("按钮9") << QStringList{"--click", "按钮9"} << false;
        // 关闭 with the keyboard: seven Tabs from the album box, where the window opens, then
        // Space or Return, as the click.
        const QString toClose = QStringLiteral("Tab Tab Tab Tab Tab Tab Tab");
        QTest::newRow("按钮1 by Space") << QStringList{"--keys", toClose + QStringLiteral(" Space")} << true;
        QTest::newRow("按钮1 by Return")
            << QStringList{"--keys", toClose + QStringLiteral(" Return")} << true;
    }

    void waysOut() {
        QFETCH(QStringList, arguments);
        QFETCH(bool, saves);
        SandboxDir runDir;
        WriteSettingsFile(runDir.path(), kPresetSettings);
        const std::string before = ReadSettingsFile(runDir.path());

        const Run run = RunProgram(runDir, arguments);
        QVERIFY2(run.finished, qPrintable(run.errors));
        QCOMPARE(run.status, QProcess::NormalExit);
        QCOMPARE(run.code, 0);

        const std::string after = ReadSettingsFile(runDir.path());
        if (!saves) {
            QCOMPARE(QString::fromStdString(after), QString::fromStdString(before));
            return;
        }
        // The restored value went back out, together with every other box of the window.
        QVERIFY2(after.find("编辑框_Sonavo专辑=https://127.0.0.1:9/qinggan/5/\r\n") != std::string::npos,
                 after.c_str());
        QVERIFY(after.find("编辑框_Sonavo单个=https://127.0.0.1:9/keji/8125936/452081022\r\n") !=
                std::string::npos);
        QVERIFY(after.find("编辑框_开始页面=1\r\n") != std::string::npos);
        QVERIFY(after.find("选择框_保留m4a=真\r\n") != std::string::npos);
        QVERIFY(after.find("选择框_mp3=假\r\n") != std::string::npos);
    }

    // The encoder download of the shared downloader is still running when the window is
    // closed: the exit routine releases the downloader and its task list, and the process
    // ends at once, with the settings saved and without a crash.
    void closingWhileTheSharedDownloaderRuns() {
        SandboxDir serverFiles;
        // Slow enough that the download is far from done when the window closes.
        const std::string archive(6 * 1024 * 1024, 'z');
        std::filesystem::create_directories(serverFiles.path() / "tool");
        WriteFileBytes(serverFiles.path() / "tool" / "ffmpeg.zip", archive);
        WriteFileBytes(serverFiles.path() / "tool" / "ffmpeg32.zip", archive);
        SimOptions options;
        options.staticDir = serverFiles.path();
        options.rateBytesPerSecond = 100 * 1024;
        SimServer sim(options);

        SandboxDir runDir;
        // A restored ticked box starts the installer about a second after start.
        WriteSettingsFile(runDir.path(), "[选择框]\n选择框_mp3=真\n");
        const auto temporary = runDir.path() / "data" / "bin" / "ffmpeg.zip.tmp";
        const Run run = RunProgram(runDir,
                                   {QStringLiteral("--close"), QStringLiteral("--when-exists"),
                                    QString::fromStdString(temporary.string())},
                                   &sim);
        QVERIFY2(run.finished, qPrintable(run.errors));
        QCOMPARE(run.status, QProcess::NormalExit);
        QCOMPARE(run.code, 0);

        // The download had begun (the size was asked and the target made, so its task was
        // running) and, at 100 KiB/s, was far from done.
        QVERIFY(std::filesystem::exists(temporary));
        bool asked = false;
        for (const SimRequest& request : sim.requests()) {
            if (request.target.rfind("/tool/ffmpeg", 0) == 0) asked = true;
        }
        QVERIFY(asked);
        QVERIFY(!std::filesystem::exists(runDir.path() / "data" / "bin" / "ffmpeg.zip"));
        const std::string saved = ReadSettingsFile(runDir.path());
        QVERIFY2(saved.find("选择框_mp3=真\r\n") != std::string::npos, saved.c_str());
    }

    // Closing the window while a job waits in the middle of a track (the stall lasts two
    // minutes): the job is stopped and has ended, its last log line written, before the
    // settings are saved.
    void closingStopsARunningJobFirst() {
        SimOptions options;
        options.catalogueJson = R"({"albums":[{"category":"qinggan","albumId":"501","pages":[
            [{"trackId":"5011","title":"slow","size":200000,"fault":"stall"}]]}]})";
        options.stallSeconds = 120;
        SimServer sim(options);
        SandboxDir runDir;
        const std::string settings = "[编辑框]\n编辑框_Sonavo专辑=https://" + sim.host() +
                                     "/qinggan/501/\n编辑框_开始页面=1\n编辑框_结束页面=1\n";
        WriteSettingsFile(runDir.path(), settings.c_str());
        const auto partial = runDir.path() / "qinggan" / "1.slow.m4a.part";
        // Written when the reply's headers have come: the track is then surely in flight.
        const auto validator = runDir.path() / "qinggan" / "1.slow.m4a.part.meta";

        const Run run =
            RunProgram(runDir,
                       {QStringLiteral("--click"), QStringLiteral("按钮6"), QStringLiteral("--close"),
                        QStringLiteral("--when-exists"), QString::fromStdString(validator.string())},
                       &sim);
        QVERIFY2(run.finished, qPrintable(run.errors));
        QCOMPARE(run.status, QProcess::NormalExit);
        QCOMPARE(run.code, 0);
        // The track never appeared under its name. Whatever bytes had come stay in the partial
        // file for the next run (a fetch stopped before its first byte leaves nothing).
        QVERIFY(!std::filesystem::exists(runDir.path() / "qinggan" / "1.slow.m4a"));
        if (std::filesystem::exists(partial)) QVERIFY(std::filesystem::exists(validator));

        const std::string saved = ReadSettingsFile(runDir.path());
        const std::size_t logAt = saved.find("编辑框15=");
        QVERIFY2(logAt != std::string::npos, saved.c_str());
        const std::string log = saved.substr(logAt, saved.find("\r\n", logAt) - logAt);
        QVERIFY2(log.find("下载中...") != std::string::npos, log.c_str());
        const std::string stopped = "><br><下载已停止.><br><";
        QVERIFY2(log.size() > stopped.size() &&
                     log.compare(log.size() - stopped.size(), stopped.size(), stopped) == 0,
                 log.c_str());
        QVERIFY2(saved.find("编辑框_Sonavo专辑=https://" + sim.host() + "/qinggan/501/\r\n") !=
                     std::string::npos,
                 saved.c_str());
    }

    // 选择框_跳过已下载 starts ticked; unticked by a click it stays so over the next start.
    void skipStoredBoxSurvivesARestart() {
        SandboxDir runDir;
        const std::string ticked = "选择框_跳过已下载=真\r\n";
        const std::string unticked = "选择框_跳过已下载=假\r\n";
        const struct {
            QStringList arguments;
            const std::string& saved;
        } runs[] = {
            {{QStringLiteral("--close")}, ticked},
            {{QStringLiteral("--click"), QStringLiteral("选择框_跳过已下载"), QStringLiteral("--close")},
             unticked},
            {{QStringLiteral("--close")}, unticked},
        };
        for (const auto& r : runs) {
            const Run run = RunProgram(runDir, r.arguments);
            QVERIFY2(run.finished, qPrintable(run.errors));
            QCOMPARE(run.code, 0);
            const std::string saved = ReadSettingsFile(runDir.path());
            QVERIFY2(saved.find(r.saved) != std::string::npos, saved.c_str());
        }
    }

    // Printed without a window, and the settings stay untouched.
    void versionIsPrinted() {
        SandboxDir runDir;
        const Run run = RunProgram(runDir, {QStringLiteral("--version")});
        QVERIFY2(run.finished, qPrintable(run.errors));
        QCOMPARE(run.status, QProcess::NormalExit);
        QCOMPARE(run.code, 0);
        QCOMPARE(run.output, QStringLiteral("Sonavo下载助手 ") + QString::fromUtf8(kCurrentVersion) + u'\n');
        QVERIFY(!std::filesystem::exists(runDir.path() / "data" / "setsoft.ini"));
    }

    void screenshotShowsTheWindow() {
        SandboxDir runDir;
        const QString file = QString::fromStdString((runDir.path() / "shot.png").string());
        const Run run = RunProgram(runDir, {QStringLiteral("--screenshot"), file});
        QVERIFY2(run.finished, qPrintable(run.errors));
        QCOMPARE(run.code, 0);
        QImage image(file);
        QVERIFY(!image.isNull());
        QCOMPARE(image.size() / image.devicePixelRatio(), QSize(986, 633));
        // A drawn window, not an empty canvas.
        std::set<QRgb> colours;
        for (int y = 0; y < image.height(); y += 7) {
            for (int x = 0; x < image.width(); x += 7)
                colours.insert(image.pixel(x, y));
        }
        QVERIFY(colours.size() > 8);
        // Taking a picture is no way out that saves.
        QVERIFY(!std::filesystem::exists(runDir.path() / "data" / "setsoft.ini"));
    }
};

QTEST_GUILESS_MAIN(ProgramTest)
#include "program_test.moc"
