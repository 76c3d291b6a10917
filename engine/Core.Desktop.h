#pragma once
// What the engine asks of the desktop that only a program with windows can
// give: the bell, playing a sound, the screen's resolution, the style's icon
// size, and Qt's own opener of addresses. The engine links no widget,
// multimedia or X11 library: the window layers lend it one object at
// start-up (display/GUI.Desktop.h, InstallDesktop). Until then, and in a
// program without windows, the engine does without: no bell, a sound raises
// Exception, sizes stay as designed for 96 dots per inch, a small icon is 16
// pixels, and an address opens only through xdg-open.
#include <QPoint>
#include <QString>
#include <QUrl>

namespace flowtally {

class TDesktop
{
public:
    virtual ~TDesktop() = default;

    // Sounds the bell.
    virtual void Beep() = 0;
    // Plays an audio file; a new sound replaces the one still playing.
    // Raises Exception when it cannot be played at all.
    virtual void PlaySound(const QString &FileName) = 0;
    // Logical dots per inch of the primary screen, across (x) and down (y);
    // (0, 0) without a screen.
    virtual QPoint ScreenDpi() const = 0;
    // Width and height of a small icon in the current style; 0 without one.
    virtual int SmallIconSize() const = 0;
    // Opens an address with Qt's own opener; false when nothing took it.
    virtual bool OpenUrl(const QUrl &Url) = 0;
};

// The desktop lent to the engine; null when none was.
TDesktop *Desktop();
// Lends Desktop to the engine (GUI thread, before the engine's units start);
// the caller keeps it alive until it takes it back with null.
void SetDesktop(TDesktop *Desktop);

} // namespace flowtally
