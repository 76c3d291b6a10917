/*
 * Turns colour values into plain RGB, converts and mixes them, and gives access to the
 * process-wide TOSUtil object. System colours go through ResolveColor, which takes them from an
 * installed table or else from the Qt palette; the dark theme test and the mixing code build on
 * it. The platform object is created on first use and kept in a global under a mutex, and
 * ReplaceOSUtil swaps it for another.
 */
#include "engine/OSUtil.h"

#include "engine/General.Math.h"

#include <QGuiApplication>
#include <QPalette>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace flowtally {

namespace {

int ClampByte(int value)
{
    return std::clamp(value, 0, 255);
}

struct SystemColorRole
{
    QPalette::ColorGroup group;
    QPalette::ColorRole role;
};

// System colour index -> the palette entry that plays its part.
constexpr SystemColorRole kSystemColorRoles[] = {
    {QPalette::Active, QPalette::Button},          // 0 scroll bar
    {QPalette::Active, QPalette::Window},          // 1 desktop
    {QPalette::Active, QPalette::Highlight},       // 2 active caption
    {QPalette::Inactive, QPalette::Window},        // 3 inactive caption
    {QPalette::Active, QPalette::Window},          // 4 menu
    {QPalette::Active, QPalette::Base},            // 5 window
    {QPalette::Active, QPalette::WindowText},      // 6 window frame
    {QPalette::Active, QPalette::WindowText},      // 7 menu text
    {QPalette::Active, QPalette::Text},            // 8 window text
    {QPalette::Active, QPalette::HighlightedText}, // 9 caption text
    {QPalette::Active, QPalette::Window},          // 10 active border
    {QPalette::Inactive, QPalette::Window},        // 11 inactive border
    {QPalette::Active, QPalette::Dark},            // 12 application workspace
    {QPalette::Active, QPalette::Highlight},       // 13 highlight
    {QPalette::Active, QPalette::HighlightedText}, // 14 highlight text
    {QPalette::Active, QPalette::Button},          // 15 button face
    {QPalette::Active, QPalette::Dark},            // 16 button shadow
    {QPalette::Disabled, QPalette::Text},          // 17 grey text
    {QPalette::Active, QPalette::ButtonText},      // 18 button text
    {QPalette::Inactive, QPalette::WindowText},    // 19 inactive caption text
    {QPalette::Active, QPalette::Light},           // 20 button highlight
    {QPalette::Active, QPalette::Shadow},          // 21 3D dark shadow
    {QPalette::Active, QPalette::Midlight},        // 22 3D light
    {QPalette::Active, QPalette::ToolTipText},     // 23 info text
    {QPalette::Active, QPalette::ToolTipBase},     // 24 info background
    {QPalette::Active, QPalette::Window},          // 25 (unused)
    {QPalette::Active, QPalette::Link},            // 26 hot light
    {QPalette::Active, QPalette::Highlight},       // 27 active caption gradient
    {QPalette::Inactive, QPalette::Window},        // 28 inactive caption gradient
    {QPalette::Active, QPalette::Highlight},       // 29 menu highlight
    {QPalette::Active, QPalette::Window},          // 30 menu bar
};

// Set once on the GUI thread before dark windows exist; read by painters.
std::atomic<const TColor (*)[kSystemColorCount]> gSystemColorTable{nullptr};

} // namespace

// Stores only the pointer, so the table must outlive its use. Passing null goes back to the Qt
// palette.
void SetSystemColorTable(const TColor (*table)[kSystemColorCount])
{
    gSystemColorTable = table;
}

// Colours without the system bit keep their low 24 bits. System colours are looked up by index,
// and an index outside the table in use gives 0, which is black.
TColor ResolveColor(TColor color)
{
    if ((color & clSystemColor) == 0)
        return color & 0x00FFFFFF;
    if (const auto *table = gSystemColorTable.load()) {
        const TColor index = color & ~clSystemColor;
        // The entry is returned as it stands, so a table must hold plain RGB values, not further
        // system colours.
        return index < TColor(kSystemColorCount) ? (*table)[index] : 0;
    }
    const TColor index = color & 0xFF;
    if (index >= std::size(kSystemColorRoles))
        return 0;
    const SystemColorRole entry = kSystemColorRoles[index];
    // Without a running GUI application a default palette stands in.
    const QPalette palette = qGuiApp ? QGuiApplication::palette() : QPalette();
    const QColor c = palette.color(entry.group, entry.role);
    return RGBColor(c.red(), c.green(), c.blue());
}

// Gives the hue in degrees from 0 up to but not including 360, and saturation and lightness in
// percent. Pure red (255, 0, 0) gives L 50, S 100, H 0.
THSL ColorToHSL(int red, int green, int blue)
{
    const double r = red / 255.0, g = green / 255.0, b = blue / 255.0;
    const double max = std::max({r, g, b});
    const double min = std::min({r, g, b});
    THSL result;
    result.L = (max + min) / 2 * 100;
    // Greys have no hue; leaving here also avoids a division by zero below.
    if (max == min)
        return result;
    const double d = max - min;
    result.S = result.L < 50 ? d / (max + min) * 100 : d / (2 - max - min) * 100;
    // The largest channel picks the third of the colour circle, and the difference of the other
    // two shifts the hue within it. The exact comparison works because max is a copy of one of the
    // three values.
    if (r == max) {
        result.H = (g - b) / d * 60;
        // Reds leaning towards blue come out negative: (255, 0, 128) gives about -30, which
        // becomes 330.
        if (result.H < 0)
            result.H += 360;
    } else if (g == max) {
        result.H = ((b - r) / d + 2) * 60;
    } else {
        result.H = ((r - g) / d + 4) * 60;
    }
    if (result.H < 0)
        result.H += 360;
    if (result.H >= 360)
        result.H -= 360;
    return result;
}

THSL ColorToHSL(TColor color)
{
    return ColorToHSL(RedOf(color), GreenOf(color), BlueOf(color));
}

// c is the spread between the largest and smallest channel, x the middle channel's share and m the
// amount added to all three. For H 120, S 100, L 50 this gives c 1, x 0, m 0 and so pure green. A
// hue outside 0 to below 360 fits no sector and leaves a grey.
TColor HSLToColor(const THSL &hsl)
{
    const double c = hsl.S / 100 * (1 - std::fabs(2 * hsl.L / 100 - 1));
    const double h = hsl.H / 60;
    const double hMod2 = h - 2 * std::trunc(h / 2);
    const double x = c * (1 - std::fabs(hMod2 - 1));
    const double m = hsl.L / 100 - c / 2;
    double r = 0, g = 0, b = 0;
    if (h >= 0 && h < 1) {
        r = c; g = x;
    } else if (h >= 1 && h < 2) {
        r = x; g = c;
    } else if (h >= 2 && h < 3) {
        g = c; b = x;
    } else if (h >= 3 && h < 4) {
        g = x; b = c;
    } else if (h >= 4 && h < 5) {
        r = x; b = c;
    } else if (h >= 5 && h < 6) {
        r = c; b = x;
    }
    return RGBColor(ClampByte(RoundEven((r + m) * 255)), ClampByte(RoundEven((g + m) * 255)),
                    ClampByte(RoundEven((b + m) * 255)));
}

// Moves a colour towards the middle: dark ones become lighter, the others slightly darker, and
// both lose saturation. L 40 with S 20 becomes L 65 with S 0, the lower limit.
TColor AccentVariant(TColor color)
{
    THSL hsl = ColorToHSL(ResolveColor(color));
    if (hsl.L < 50) {
        hsl.L = std::min(hsl.L + 25, 100.0);
        hsl.S = std::max(hsl.S - 25, 0.0);
    } else {
        hsl.L = std::max(hsl.L - 10, 0.0);
        hsl.S = std::max(hsl.S - 20, 0.0);
    }
    return HSLToColor(hsl);
}

// percent is the share of a; at 0 the result is exactly b.
TColor BlendColors(TColor a, TColor b, int percent)
{
    a = ResolveColor(a);
    b = ResolveColor(b);
    // w = round(percent * 2.55) with ties to even, in integers: 50 % is 127.5,
    // which must become 128 (a double 2.55 would give 127.4999...).
    const int n = std::clamp(percent, 0, 100) * 255;
    int w = n / 100;
    const int rest = n % 100;
    // At 30 percent n is 7650, so w is 76 with rest 50 and stays, being even; at 50 percent 127 is
    // odd and goes up to 128.
    if (rest > 50 || (rest == 50 && (w & 1)))
        ++w;
    // Works in 256ths: with w 128, channels 200 and 100 give 100 + (12800 >> 8) = 150. A negative
    // difference is rounded down by the shift.
    const auto mix = [w](int ca, int cb) { return cb + ((w * (ca - cb)) >> 8); };
    return RGBColor(mix(RedOf(a), RedOf(b)), mix(GreenOf(a), GreenOf(b)), mix(BlueOf(a), BlueOf(b)));
}

TColor LightenColor(TColor color, int percent)
{
    percent = std::clamp(percent, 0, 100);
    // Moves each channel the given share of its distance to 255: 155 at 20 percent becomes 175.
    // ResolveColor is not called here, so system colours have to be resolved beforehand.
    const auto up = [percent](int c) { return c + MulDiv(255 - c, percent, 100); };
    return RGBColor(up(RedOf(color)), up(GreenOf(color)), up(BlueOf(color)));
}

TColor DarkenColor(TColor color, int percent)
{
    percent = std::clamp(percent, 0, 100);
    // Takes the given share off each channel: 200 at 25 percent becomes 150. As in LightenColor,
    // system colours are not resolved here.
    const auto down = [percent](int c) { return c - MulDiv(c, percent, 100); };
    return RGBColor(down(RedOf(color)), down(GreenOf(color)), down(BlueOf(color)));
}

// Unlike ColorToHSL, all three results are fractions: a hue of 1 would be a full turn, so pure
// green gives h 1/3, s 1, v 1.
void RGBToHSV(int red, int green, int blue, double &h, double &s, double &v)
{
    const double r = red / 255.0, g = green / 255.0, b = blue / 255.0;
    const double max = std::max({r, g, b});
    const double min = std::min({r, g, b});
    const double d = max - min;
    v = max;
    // Covers black as well, where max is 0 and the division for s would fail.
    if (d == 0) {
        h = 0;
        s = 0;
        return;
    }
    if (r == max)
        h = (g - b) / d + (g < b ? 6 : 0);
    else if (g == max)
        h = (b - r) / d + 2;
    else
        h = (r - g) / d + 4;
    h /= 6;
    s = d / max;
}

void ColorToHSV(TColor color, double &h, double &s, double &v)
{
    RGBToHSV(RedOf(color), GreenOf(color), BlueOf(color), h, s, v);
}

// The inverse of RGBToHSV. The results are not clamped, so s and v must lie between 0 and 1. A hue
// of 0.5 gives sector 3 with f 0, so with s and v at 1 the result is (0, 255, 255).
void HSVToColor(double h, double s, double v, int &r, int &g, int &b)
{
    const double i = std::trunc(h * 6);
    const double f = h * 6 - i;
    const double p = v * (1 - s);
    const double q = v * (1 - f * s);
    const double t = v * (1 - (1 - f) * s);
    double cr = 0, cg = 0, cb = 0;
    // The remainder wraps full turns, so a hue of 1 falls into sector 0 like a hue of 0.
    switch (static_cast<long long>(i) % 6) {
    case 0: cr = v; cg = t; cb = p; break;
    case 1: cr = q; cg = v; cb = p; break;
    case 2: cr = p; cg = v; cb = t; break;
    case 3: cr = p; cg = q; cb = v; break;
    case 4: cr = t; cg = p; cb = v; break;
    case 5: cr = v; cg = p; cb = q; break;
    default: break; // negative sectors
    }
    r = RoundEven(cr * 255);
    g = RoundEven(cg * 255);
    b = RoundEven(cb * 255);
}

// ---------------------------------------------------------------------------


bool TOSUtil::IsDarkTheme() const
{
    const TColor c = ResolveColor(clSystemColor | COLOR_WINDOW);
    // Green weighs most and blue least, as the eye sees them. The weights add up to 1, so a grey
    // window of 127 counts as dark and one of 128 as light.
    const double luminance = (0.2126 * RedOf(c) + 0.7152 * GreenOf(c) + 0.0722 * BlueOf(c)) / 255;
    return luminance < 0.5;
}

// Appends company and product as nested folders, skipping empty names, and tries to create the
// result before returning it.
QString TOSUtil::GetAppDataPath(const QString &company, const QString &product) const
{
    QString path = GetCommonAppDataFolder();
    if (path.isEmpty())
        return path; // never fall back to a folder under the root
    if (!company.isEmpty())
        path += QLatin1Char('/') + company;
    if (!product.isEmpty())
        path += QLatin1Char('/') + product;
    // A failure shows when the caller opens a file there.
    MakePrivateFolder(path);
    return path;
}

namespace {
// Guards the pointer below, not the work done through the object it points to.
std::mutex g_osUtilLock;
std::unique_ptr<TOSUtil> g_osUtil;
} // namespace

// The reference is used after the lock is released, so it stays valid only as long as the object
// is not replaced and destroyed.
TOSUtil &GetOSUtil()
{
    std::lock_guard<std::mutex> lock(g_osUtilLock);
    if (!g_osUtil)
        g_osUtil = CreatePlatformOSUtil();
    return *g_osUtil;
}

// Hands the previous object to the caller, who can keep it alive for code still holding a
// reference, or put it back later. After passing null, the next GetOSUtil creates a new platform
// object.
std::unique_ptr<TOSUtil> ReplaceOSUtil(std::unique_ptr<TOSUtil> util)
{
    std::lock_guard<std::mutex> lock(g_osUtilLock);
    std::swap(util, g_osUtil);
    return util;
}

} // namespace flowtally
