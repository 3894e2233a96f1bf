/*
 * Attaches the embedded skin and checks the result from two sides: the colour of a button drawn by
 * Qt, and the hue, saturation and brightness that the skin library itself reports. Each test makes
 * sure that the application object exists before it attaches, and reads back only afterwards. The
 * attached skin is process-wide state, so the second test attaches again and again over what is
 * already there.
 */
#include "app/skin_attach.h"

#include <QApplication>
#include <QColor>
#include <QImage>
#include <QPixmap>
#include <QPushButton>

#include <gtest/gtest.h>

#include "app/embedded_skin.h"

namespace {

using namespace sonavo;

// Qt allows one application object per process and keeps referring to argc and argv, so all of
// them are static. The platform is chosen during construction, so the variable is set before it; a
// value from outside wins.
QApplication& Application() {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "skin_attach_test";
    static char* argv[] = {name, nullptr};
    static QApplication application(argc, argv);
    return application;
}

// 1000 lies outside the expected ranges, so a missing module or export can't pass for a shift of
// 0.
struct Applied {
    int hue = 1000, saturation = 1000, brightness = 1000;
};

// The export uses the Microsoft calling convention, so the pointer type must say so, or the
// arguments would arrive in the wrong registers.
Applied AppliedBySkinLibrary() {
    using AppliedHsvFunction = int(__attribute__((ms_abi))*)(int* hue, int* saturation, int* brightness);
    Applied applied;
    os::LoadedImage* module = app::SkinModule();
    if (module == nullptr) return applied;
    if (auto query = reinterpret_cast<AppliedHsvFunction>(os::FindExport(*module, "SkinH_GetAppliedHSV")))
        query(&applied.hue, &applied.saturation, &applied.brightness);
    return applied;
}

TEST(SkinAttach, EmbeddedSkinDrawsWindowsCreatedAfterwards) {
    Application();
    ASSERT_EQ(app::EmbeddedSkin().subspan(0, 4).size(), 4u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(app::EmbeddedSkin().data()), 4), ".SHE");

    app::AttachEmbeddedSkin();
    ASSERT_NE(app::SkinModule(), nullptr);
    EXPECT_TRUE(app::SkinModule()->initialized());
    const Applied applied = AppliedBySkinLibrary();
    EXPECT_EQ(applied.hue, 0);
    EXPECT_EQ(applied.saturation, 0);
    EXPECT_EQ(applied.brightness, 0);
    EXPECT_TRUE(qApp->styleSheet().contains(QStringLiteral("QPushButton")));

    // The skin's button colour, unshifted, fills a button made after the attach.
    QPushButton button(QStringLiteral("OK"));
    button.resize(120, 32);
    // grab() draws the button without showing it. At scale 1 the sample is (8, 16), left of the
    // centred text.
    const QImage picture = button.grab().toImage();
    EXPECT_EQ(picture.pixelColor(8, picture.height() / 2).name(), QStringLiteral("#4a7fc1"));
}

TEST(SkinAttach, HueAndSaturationAreClampedBeforeTheLibrarySeesThem) {
    Application();
    struct Case {
        int hue, saturation;
        int appliedHue, appliedSaturation;
    };
    // 200/-150 becomes 180/-100, and -181/101 is one step outside each limit. The limits
    // themselves and values inside them pass unchanged.
    const Case cases[] = {
        {200, -150, 180, -100},
        {-181, 101, -180, 100},
        {180, -100, 180, -100},
        {45, -30, 45, -30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.hue) + "/" + std::to_string(c.saturation));
        app::AttachSkin(app::EmbeddedSkin(), c.hue, c.saturation);
        const Applied applied = AppliedBySkinLibrary();
        EXPECT_EQ(applied.hue, c.appliedHue);
        EXPECT_EQ(applied.saturation, c.appliedSaturation);
        EXPECT_EQ(applied.brightness, 0);
    }
}

} // namespace
