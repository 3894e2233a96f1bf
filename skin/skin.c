// The window skin library: reads a skin (palette plus style rules), shifts the palette's
// colours by hue, saturation and brightness, and hands the resulting Qt style sheet to the
// program, which applies it to every window. Freestanding: no C runtime, no libm.

#include <stddef.h>

// Applies a UTF-8 style sheet of `length` bytes to the whole application; nonzero on success.
__declspec(dllimport) int HostApplyStyleSheet(const char* utf8, int length);

// The compiler may emit calls to these for struct copies and clears.
void* memcpy(void* target, const void* source, size_t count) {
    unsigned char* to = target;
    const unsigned char* from = source;
    while (count--)
        *to++ = *from++;
    return target;
}

void* memset(void* target, int value, size_t count) {
    unsigned char* to = target;
    while (count--)
        *to++ = (unsigned char)value;
    return target;
}

enum {
    kMaxColours = 48,
    kMaxNameLength = 31,
    kMaxRules = 24 * 1024,
    kMaxSheet = 96 * 1024,
};

struct Colour {
    char name[kMaxNameLength + 1];
    int red, green, blue;
};

struct Skin {
    struct Colour colours[kMaxColours];
    int colourCount;
    char rules[kMaxRules];
    int rulesLength;
};

static struct Skin staging;
static struct Skin current;
static int attached;
static int wantedHue, wantedSaturation, wantedBrightness;
static int appliedHue, appliedSaturation, appliedBrightness, applied;
static char sheet[kMaxSheet];

// ---- colour arithmetic (HSL, doubles; no libm) ----

static double Clamp01(double v) {
    return v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v);
}

static int ToByte(double v) {
    return (int)(Clamp01(v) * 255.0 + 0.5);
}

static double HueToChannel(double p, double q, double t) {
    if (t < 0.0) t += 1.0;
    if (t > 1.0) t -= 1.0;
    if (t < 1.0 / 6.0) return p + (q - p) * 6.0 * t;
    if (t < 0.5) return q;
    if (t < 2.0 / 3.0) return p + (q - p) * (2.0 / 3.0 - t) * 6.0;
    return p;
}

// A percentage -100..100 moves `value` towards 0 (negative) or towards 1 (positive).
static double Shift(double value, int percent) {
    if (percent < -100) percent = -100;
    if (percent > 100) percent = 100;
    if (percent < 0) return value * (100 + percent) / 100.0;
    return value + (1.0 - value) * percent / 100.0;
}

static void AdjustColour(const struct Colour* in, int hue, int saturation, int brightness, int out[3]) {
    double r = in->red / 255.0, g = in->green / 255.0, b = in->blue / 255.0;
    double max = r > g ? (r > b ? r : b) : (g > b ? g : b);
    double min = r < g ? (r < b ? r : b) : (g < b ? g : b);
    double l = (max + min) / 2.0;
    double h = 0.0, s = 0.0;
    if (max != min) {
        double d = max - min;
        s = l > 0.5 ? d / (2.0 - max - min) : d / (max + min);
        if (max == r)
            h = (g - b) / d + (g < b ? 6.0 : 0.0);
        else if (max == g)
            h = (b - r) / d + 2.0;
        else
            h = (r - g) / d + 4.0;
        h /= 6.0;
    }
    h += (double)(hue % 360) / 360.0;
    if (h < 0.0) h += 1.0;
    if (h >= 1.0) h -= 1.0;
    s = Shift(s, saturation);
    l = Shift(l, brightness);
    if (s == 0.0) {
        out[0] = out[1] = out[2] = ToByte(l);
        return;
    }
    double q = l < 0.5 ? l * (1.0 + s) : l + s - l * s;
    double p = 2.0 * l - q;
    out[0] = ToByte(HueToChannel(p, q, h + 1.0 / 3.0));
    out[1] = ToByte(HueToChannel(p, q, h));
    out[2] = ToByte(HueToChannel(p, q, h - 1.0 / 3.0));
}

// ---- skin text ----

static int IsNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

static int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

static int SameText(const char* a, int aLength, const char* b) {
    int i = 0;
    for (; i < aLength; ++i)
        if (b[i] != a[i]) return 0;
    return b[i] == 0;
}

// `line` (at least as long as `prefix`) starts with `prefix`.
static int StartsWith(const char* line, const char* prefix) {
    for (int i = 0; prefix[i]; ++i)
        if (line[i] != prefix[i]) return 0;
    return 1;
}

static const struct Colour* FindColour(const struct Skin* skin, const char* name, int length) {
    for (int i = 0; i < skin->colourCount; ++i)
        if (SameText(name, length, skin->colours[i].name)) return &skin->colours[i];
    return NULL;
}

static int SkipSpaces(const char* line, int at, int end) {
    while (at < end && (line[at] == ' ' || line[at] == '\t'))
        ++at;
    return at;
}

// "colour <name> #rrggbb"
static int ParseColour(struct Skin* skin, const char* line, int end) {
    int at = SkipSpaces(line, 6, end);
    int nameStart = at;
    while (at < end && IsNameChar(line[at]))
        ++at;
    int nameLength = at - nameStart;
    if (nameLength == 0 || nameLength > kMaxNameLength || skin->colourCount == kMaxColours) return 0;
    if (FindColour(skin, line + nameStart, nameLength)) return 0;
    at = SkipSpaces(line, at, end);
    if (end - at < 7 || line[at] != '#') return 0;
    int value[6];
    for (int i = 0; i < 6; ++i)
        if ((value[i] = HexDigit(line[at + 1 + i])) < 0) return 0;
    if (SkipSpaces(line, at + 7, end) != end) return 0;
    struct Colour* colour = &skin->colours[skin->colourCount++];
    memcpy(colour->name, line + nameStart, (size_t)nameLength);
    colour->name[nameLength] = 0;
    colour->red = value[0] * 16 + value[1];
    colour->green = value[2] * 16 + value[3];
    colour->blue = value[4] * 16 + value[5];
    return 1;
}

static int ParseSkin(struct Skin* skin, const unsigned char* data, int length) {
    const char* text = (const char*)data;
    if (length < 4 || text[0] != '.' || text[1] != 'S' || text[2] != 'H' || text[3] != 'E') return 0;
    memset(skin, 0, sizeof *skin);
    int at = 0;
    // The first line is the signature line and carries nothing else we need.
    while (at < length && text[at] != '\n')
        ++at;
    while (at < length) {
        ++at; // past '\n'
        int start = at;
        while (at < length && text[at] != '\n')
            ++at;
        int end = at;
        if (end > start && text[end - 1] == '\r') --end;
        const char* line = text + start;
        int size = end - start;
        if (size == 0 || line[0] == '#') continue;
        if (size >= 7 && StartsWith(line, "colour") && (line[6] == ' ' || line[6] == '\t')) {
            if (!ParseColour(skin, line, size)) return 0;
            continue;
        }
        if (skin->rulesLength + size + 1 > kMaxRules) return 0;
        memcpy(skin->rules + skin->rulesLength, line, (size_t)size);
        skin->rulesLength += size;
        skin->rules[skin->rulesLength++] = '\n';
    }
    return 1;
}

// Rules with every @name replaced by its adjusted colour; the length, or -1 when a name is
// unknown or the sheet does not fit.
static int RenderSheet(const struct Skin* skin, int hue, int saturation, int brightness) {
    static const char kHex[] = "0123456789abcdef";
    int out = 0;
    for (int at = 0; at < skin->rulesLength;) {
        char c = skin->rules[at];
        if (c != '@') {
            if (out + 1 > kMaxSheet) return -1;
            sheet[out++] = c;
            ++at;
            continue;
        }
        int start = ++at;
        while (at < skin->rulesLength && IsNameChar(skin->rules[at]))
            ++at;
        const struct Colour* colour = FindColour(skin, skin->rules + start, at - start);
        if (!colour || out + 7 > kMaxSheet) return -1;
        int rgb[3];
        AdjustColour(colour, hue, saturation, brightness, rgb);
        sheet[out++] = '#';
        for (int i = 0; i < 3; ++i) {
            sheet[out++] = kHex[rgb[i] >> 4];
            sheet[out++] = kHex[rgb[i] & 15];
        }
    }
    return out;
}

static int Apply(void) {
    int length = RenderSheet(&current, wantedHue, wantedSaturation, wantedBrightness);
    if (length < 0) return 0;
    if (!HostApplyStyleSheet(sheet, length)) return 0;
    appliedHue = wantedHue;
    appliedSaturation = wantedSaturation;
    appliedBrightness = wantedBrightness;
    applied = 1;
    return 1;
}

// ---- exports ----

// Attaches the skin in `data` (its `length` bytes) and applies it with the current colour
// adjustment. Our skins are not encrypted: the password is not used. A skin that does not
// parse leaves the attached one in place. Nonzero on success.
__declspec(dllexport) int SkinH_AttachRes(const unsigned char* data, int length, const char* password) {
    (void)password;
    if (!data || length <= 0) return 0;
    if (!ParseSkin(&staging, data, length)) return 0;
    // Every colour reference must resolve before the skin replaces the attached one.
    if (RenderSheet(&staging, 0, 0, 0) < 0) return 0;
    current = staging;
    attached = 1;
    return Apply();
}

// Shifts the skin's colours: hue in degrees, saturation and brightness in percent
// (-100..100). Stored even before a skin is attached. Nonzero when the recoloured skin was
// applied.
__declspec(dllexport) int SkinH_AdjustHSV(int hue, int saturation, int brightness) {
    wantedHue = hue;
    wantedSaturation = saturation;
    wantedBrightness = brightness;
    return attached ? Apply() : 0;
}

// The adjustment of the style sheet last applied; zero (and nothing written) when none was.
__declspec(dllexport) int SkinH_GetAppliedHSV(int* hue, int* saturation, int* brightness) {
    if (!applied) return 0;
    if (hue) *hue = appliedHue;
    if (saturation) *saturation = appliedSaturation;
    if (brightness) *brightness = appliedBrightness;
    return 1;
}

int DllMain(void* instance, unsigned reason, void* reserved) {
    (void)instance;
    (void)reason;
    (void)reserved;
    return 1;
}
