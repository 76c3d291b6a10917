#pragma once
// Services of the operating system (names, folders, theme, shell) behind one
// object reached through GetOSUtil(), and the colour helpers the display and
// the settings share.
#include "engine/General.DayTime.h"
#include "engine/General.Exception.h"

#include <QPoint>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>

namespace flowtally {

// ---------------------------------------------------------------------------
// Colours: 0x00BBGGRR (red in the low byte). A value with the high bit set is
// a reference to a system colour (0x80000000 + the system colour index).
// This is the colour the settings store and every window draws with; the
// tree control keeps a type of its own (TBTColor) for palette roles of the
// widget it paints.

using TColor = std::uint32_t;

inline constexpr TColor clNone = 0x1FFFFFFF;
inline constexpr TColor clDefault = 0x20000000;
inline constexpr TColor clSystemColor = 0x80000000;
// System colour indexes the program refers to.
inline constexpr int COLOR_WINDOW = 5;
inline constexpr int COLOR_WINDOWTEXT = 8;
inline constexpr int COLOR_BTNFACE = 15;
inline constexpr int COLOR_GRAYTEXT = 17;
inline constexpr int COLOR_BTNTEXT = 18;
inline constexpr int COLOR_INFOTEXT = 23;

constexpr TColor RGBColor(int r, int g, int b)
{
    return TColor(r & 0xFF) | (TColor(g & 0xFF) << 8) | (TColor(b & 0xFF) << 16);
}
constexpr int RedOf(TColor c) { return int(c & 0xFF); }
constexpr int GreenOf(TColor c) { return int((c >> 8) & 0xFF); }
constexpr int BlueOf(TColor c) { return int((c >> 16) & 0xFF); }

// Turns a system colour reference into its current RGB value (from the
// application palette, or from the replacement table while one is set; an
// index beyond the table is black); other values lose everything above the
// RGB bytes.
TColor ResolveColor(TColor color);
// Replaces the system colours for the rest of the process (dark mode): index
// n of the table answers system colour n. Null goes back to the palette.
inline constexpr int kSystemColorCount = 32;
void SetSystemColorTable(const TColor (*table)[kSystemColorCount]);

// Hue in degrees (0 to below 360), saturation and lightness in percent.
struct THSL
{
    double H = 0;
    double S = 0;
    double L = 0;
};

THSL ColorToHSL(int r, int g, int b);
THSL ColorToHSL(TColor color); // the colour's bytes as they are
TColor HSLToColor(const THSL &hsl);
// The default gradient colour of a background colour.
TColor AccentVariant(TColor color);
// A over B by Percent (0 = B, 100 = within one step of A).
TColor BlendColors(TColor a, TColor b, int percent);
TColor LightenColor(TColor color, int percent);
TColor DarkenColor(TColor color, int percent);
// HSV with every part 0 to 1 (hue in turns of the colour circle).
void RGBToHSV(int r, int g, int b, double &h, double &s, double &v);
void ColorToHSV(TColor color, double &h, double &s, double &v);
// Channels come back unclamped (the caller caps them).
void HSVToColor(double h, double s, double v, int &r, int &g, int &b);

// ---------------------------------------------------------------------------

// Questions about the machine and the user, and starting things through the
// desktop. Stateless; safe to call from any thread except ShellOpen and
// RestartSelf (GUI thread).
class TOSUtil
{
public:
    virtual ~TOSUtil() = default;

    // The desktop asks applications for a dark look.
    virtual bool IsDarkMode() const = 0;
    // The window background of the current palette is dark.
    virtual bool IsDarkTheme() const;
    // The process runs with administrator rights.
    virtual bool IsAdministrator() const = 0;
    virtual QString GetUserName() const = 0;
    virtual QString GetComputerName() const = 0;
    // Per-user folders, created when missing, without a trailing separator;
    // empty when they cannot be made.
    virtual QString GetAppDataFolder() const = 0;
    virtual QString GetCommonAppDataFolder() const = 0;
    // Width (x) and height (y) of a small icon.
    virtual QPoint GetSmallIconSize() const = 0;
    // 1 = Monday ... 7 = Sunday.
    virtual int GetFirstDayOfWeek() const = 0;
    // Free bytes available to the caller and total bytes of the file system
    // holding Path; false (outputs untouched) on failure.
    virtual bool GetDiskSpace(const QString &path, quint64 &free, quint64 &total) const = 0;
    // A probe file can be created in Folder; raises EOSError when the probe
    // cannot be removed again.
    virtual bool IsFolderWritable(const QString &folder) const = 0;
    // Environment references expanded; Text unchanged on failure.
    virtual QString ExpandEnvironment(const QString &text) const = 0;
    // Creation and modification times (local time) and the size.
    virtual bool GetFileInfo(const QString &fileName, DayTime &created, DayTime &modified,
                             qint64 &size) const = 0;
    // Opens a file, folder or address with the desktop's default handler.
    // False when it cannot be handed to the desktop at all. The desktop may
    // still fail after that (no program for the address or the file's
    // type): Failed, when given, then runs later on the GUI thread.
    virtual bool ShellOpen(const QString &target, std::function<void()> failed = {}) const = 0;
    // Starts a new instance with the current arguments; the caller ends this one.
    virtual bool RestartSelf() const = 0;

    // GetCommonAppDataFolder/Company/Product, the missing folders created
    // private to the user. Empty when the data folder itself is unavailable.
    QString GetAppDataPath(const QString &company, const QString &product) const;
};

// Creates Path and its missing parents, each new folder private to the user
// (0700); existing folders keep their mode. True when Path is a folder after.
bool MakePrivateFolder(const QString &path);

// The platform's own object (engine/linux/OSUtil.Linux).
std::unique_ptr<TOSUtil> CreatePlatformOSUtil();

// The program's one OS utility object, created on first use.
TOSUtil &GetOSUtil();
// Puts another object in its place and returns the previous one (tests; no
// other thread may use GetOSUtil meanwhile). Null restores the platform one
// on the next GetOSUtil.
std::unique_ptr<TOSUtil> ReplaceOSUtil(std::unique_ptr<TOSUtil> util);

} // namespace flowtally
