#include "app/skin_attach.h"

#include <algorithm>
#include <memory>

#include <QApplication>
#include <QString>

#include "app/embedded_skin.h"

// Outside any namespace, as the resource's own registration function is.
static void RegisterSkinImages() {
    Q_INIT_RESOURCE(skin_images);
}

namespace sonavo::app {
namespace {

// Called by the skin library with the style sheet it made; applies it to the whole
// application so every window created afterwards is drawn with it.
__attribute__((ms_abi)) int HostApplyStyleSheet(const char* utf8, int length) noexcept {
    if (qApp == nullptr || utf8 == nullptr || length < 0) return 0;
    qApp->setStyleSheet(QString::fromUtf8(utf8, length));
    return 1;
}

const os::HostFunction kHostFunctions[] = {
    {"sonavo_host.dll", "HostApplyStyleSheet", reinterpret_cast<void*>(&HostApplyStyleSheet)},
};

using AttachResFunction = int(__attribute__((ms_abi)) *)(const unsigned char* data, int length,
                                                         const char* password);
using AdjustHsvFunction = int(__attribute__((ms_abi)) *)(int hue, int saturation, int brightness);

std::unique_ptr<os::LoadedImage>& SkinModuleSlot() {
    static std::unique_ptr<os::LoadedImage> module;
    return module;
}

os::LoadedImage* LoadSkinModule() {
    std::unique_ptr<os::LoadedImage>& module = SkinModuleSlot();
    if (!module)
        module = os::LoadImageFromMemory(EmbeddedSkinLibrary(), os::MakeHostResolver(kHostFunctions));
    return module.get();
}

} // namespace

os::LoadedImage* SkinModule() {
    return SkinModuleSlot().get();
}

void AttachSkin(std::span<const std::uint8_t> skin, int hue, int saturation) {
    // The skin's rules may name these images.
    static const bool registered = (RegisterSkinImages(), true);
    (void)registered;
    if (os::LoadedImage* module = LoadSkinModule()) {
        if (void* attach = os::FindExport(*module, "SkinH_AttachRes"))
            reinterpret_cast<AttachResFunction>(attach)(skin.data(), static_cast<int>(skin.size()), nullptr);
    }
    AdjustSkinColour(std::clamp(hue, -180, 180), std::clamp(saturation, -100, 100));
}

void AdjustSkinColour(int hue, int saturation) {
    if (os::LoadedImage* module = LoadSkinModule()) {
        if (void* adjust = os::FindExport(*module, "SkinH_AdjustHSV"))
            reinterpret_cast<AdjustHsvFunction>(adjust)(hue, saturation, 0);
    }
}

void AttachEmbeddedSkin() {
    AttachSkin(EmbeddedSkin(), 0, 0);
}

} // namespace sonavo::app
