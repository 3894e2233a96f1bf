// The real window program in a child process: the ways out and the screenshot option.
#include <QImage>
#include <QProcess>
#include <QTest>

#include <set>

#include "app_test_support.h"

using namespace sonavo;
using namespace sonavo::test;

namespace {

const char* const kPresetSettings = "[编辑框]\n编辑框_Sonavo专辑=https://127.0.0.1:9/qinggan/5/\n";

struct Run {
    bool finished = false;
    QProcess::ExitStatus status = QProcess::CrashExit;
    int code = -1;
    QString errors;
};

Run RunProgram(const SandboxDir& runDir, const QStringList& arguments) {
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("SONAVO_RUN_DIR"), QString::fromStdString(runDir.str()));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // Nothing leaves the machine: the servers are a closed local port.
    env.insert(QStringLiteral("SONAVO_TOOL_SERVER"), QStringLiteral("https://127.0.0.1:9/"));
    env.insert(QStringLiteral("SONAVO_PLATFORM_HOST"), QStringLiteral("127.0.0.1:9"));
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
        QVERIFY(after.find("编辑框_Sonavo单个=https://127.0.0.1:9/keji/8125936/452081022\r\n") != std::string::npos);
        QVERIFY(after.find("编辑框_开始页面=1\r\n") != std::string::npos);
        QVERIFY(after.find("选择框_保留m4a=真\r\n") != std::string::npos);
        QVERIFY(after.find("选择框_mp3=假\r\n") != std::string::npos);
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
            for (int x = 0; x < image.width(); x += 7) colours.insert(image.pixel(x, y));
        }
        QVERIFY(colours.size() > 8);
        // Taking a picture is no way out that saves.
        QVERIFY(!std::filesystem::exists(runDir.path() / "data" / "setsoft.ini"));
    }
};

QTEST_GUILESS_MAIN(ProgramTest)
#include "program_test.moc"
