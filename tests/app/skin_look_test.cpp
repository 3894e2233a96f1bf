// The window as the skin draws it: ticked check boxes and message boxes, rendered and
// compared pixel by pixel.
#include <QCheckBox>
#include <QImage>
#include <QStyleOptionButton>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <memory>

#include "app/main_window.h"
#include "app/qt_toolkit.h"
#include "app/skin_attach.h"
#include "app_test_support.h"

using namespace sonavo;
using namespace sonavo::test;

namespace {

struct Shades {
    int light = 0; // pixels near white
    int dark = 0;  // pixels clearly darker than the window's light background
};

Shades CountShades(const QImage& image, const QRect& area) {
    Shades shades;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const int lightness = QColor(image.pixel(x, y)).lightness();
            if (lightness >= 215) ++shades.light;
            if (lightness <= 160) ++shades.dark;
        }
    }
    return shades;
}

int Distance(QRgb a, QRgb b) {
    return std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b));
}

// Pixels of two pictures of one place that differ clearly (a colour distance of 100 or more).
int ClearlyChanged(const QImage& a, const QImage& b) {
    int changed = 0;
    for (int y = 0; y < std::min(a.height(), b.height()); ++y) {
        for (int x = 0; x < std::min(a.width(), b.width()); ++x) {
            if (Distance(a.pixel(x, y), b.pixel(x, y)) >= 100) ++changed;
        }
    }
    return changed;
}

} // namespace

class SkinLookTest : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<SandboxDir> runDir_;
    std::unique_ptr<app::QtToolkit> tk_;
    std::unique_ptr<app::MainWindow> window_;

  private Q_SLOTS:
    void initTestCase() {
        runDir_ = std::make_unique<SandboxDir>();
        qputenv("SONAVO_RUN_DIR", QByteArray::fromStdString(runDir_->str()));
        // As at start-up: the skin first, then the window.
        app::AttachEmbeddedSkin();
        QVERIFY2(!qApp->styleSheet().isEmpty(), "the skin was not attached");
        tk_ = std::make_unique<app::QtToolkit>();
        window_ = app::CreateMainWindow(*tk_);
        window_->show();
        QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
    }

    void cleanupTestCase() {
        window_.reset();
        tk_.reset();
    }

    // A ticked box shows a mark inside its indicator (light on dark), not one flat colour;
    // the unticked one is plain.
    void tickedBoxShowsATick() {
        auto* box = qobject_cast<QCheckBox*>(tk_->ControlObject(MainWindowName(), Gbk("选择框_保留m4a")));
        QVERIFY(box);
        QStyleOptionButton option;
        option.initFrom(box);
        option.text = box->text();
        // Inside the indicator's border.
        const QRect indicator =
            box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box).adjusted(2, 2, -2, -2);
        QVERIFY2(indicator.width() >= 8 && indicator.height() >= 8,
                 qPrintable(QStringLiteral("%1x%2").arg(indicator.width()).arg(indicator.height())));

        box->setChecked(false);
        const QImage unticked = box->grab().toImage();
        box->setChecked(true);
        const QImage ticked = box->grab().toImage();
        const qreal ratio = ticked.devicePixelRatio();
        const QRect area(indicator.topLeft() * ratio, indicator.size() * ratio);

        const Shades plain = CountShades(unticked, area);
        QCOMPARE(plain.dark, 0);
        const Shades marked = CountShades(ticked, area);
        QVERIFY2(marked.light >= 4 && marked.dark >= 4,
                 qPrintable(QStringLiteral("%1 light, %2 dark").arg(marked.light).arg(marked.dark)));
        // The mark is where the tick goes, not the whole box lit up again.
        QVERIFY(marked.light < area.width() * area.height() / 2);
    }

    // Each keyboard stop shows where the focus is: with the focus the control looks clearly
    // different from without it, by a mark at least as long as its shorter side.
    void everyKeyboardStopShowsAFocusMark() {
        window_->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window_.get()));
        auto* first = qobject_cast<QWidget*>(tk_->ControlObject(MainWindowName(), Gbk("编辑框_Sonavo专辑")));
        QVERIFY(first);
        QTest::mouseClick(window_->windowHandle(), Qt::LeftButton, Qt::NoModifier,
                          first->mapTo(window_.get(), first->rect().center()));
        QCOMPARE(QApplication::focusWidget(), first);
        QStringList faint;
        int stops = 0;
        // A round of the window's stops, back to the album box; bounded should it never return.
        for (int step = 0; step < 40; ++step) {
            QWidget* focused = QApplication::focusWidget();
            QVERIFY(focused);
            const QRect place(focused->mapTo(window_.get(), QPoint(0, 0)), focused->size());
            const QImage with = window_->grab(place).toImage();
            QTest::keyClick(window_->windowHandle(), Qt::Key_Tab);
            const QImage without = window_->grab(place).toImage();
            ++stops;
            const int changed = ClearlyChanged(with, without);
            if (changed < std::min(place.width(), place.height()))
                faint << QStringLiteral("%1 (%2 pixels)").arg(focused->objectName()).arg(changed);
            if (QApplication::focusWidget() == first) break;
        }
        QCOMPARE(QApplication::focusWidget(), first);
        QVERIFY(stops >= 10);
        QVERIFY2(faint.isEmpty(),
                 qPrintable(QStringLiteral("no clear focus mark: ") + faint.join(QStringLiteral(", "))));
    }

    // A message box over the main window is framed in a colour that stands out from the
    // window's background on every side.
    void messageBoxHasAFrame() {
        const QRgb background =
            window_->grab().toImage().pixel(window_->width() - 10, window_->height() - 10);
        QImage shown;
        QTimer grabber;
        connect(&grabber, &QTimer::timeout, [&] {
            QMessageBox* box = OpenMessageBox();
            if (!box || !box->isVisible()) return;
            shown = box->grab().toImage();
            ClickBoxButton(QStringLiteral("确定"));
        });
        grabber.start(20);
        tk_->MessageBox(Gbk("保存配置成功"), kOk, std::nullopt, MainWindowName());
        grabber.stop();
        QVERIFY(!shown.isNull());

        const int w = shown.width(), h = shown.height();
        const QPoint edges[] = {{w / 2, 0}, {w / 2, h - 1}, {0, h / 2}, {w - 1, h / 2}};
        for (const QPoint& p : edges) {
            QVERIFY2(Distance(shown.pixel(p), background) >= 120,
                     qPrintable(QStringLiteral("(%1,%2) %3 on %4")
                                    .arg(p.x())
                                    .arg(p.y())
                                    .arg(QColor(shown.pixel(p)).name(), QColor(background).name())));
        }
        // Inside the frame the box has the window's colours.
        QVERIFY(Distance(shown.pixel(w / 2, 6), background) < 30);
    }
};

QTEST_MAIN(SkinLookTest)
#include "skin_look_test.moc"
