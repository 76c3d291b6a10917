#include "display/GUI.Desktop.h"

#include "engine/Core.Desktop.h"
#include "engine/General.Exception.h"

#include <QApplication>
#include <QAudioOutput>
#include <QDesktopServices>
#include <QFileInfo>
#include <QMediaFormat>
#include <QMediaPlayer>
#include <QPointer>
#include <QScreen>
#include <QStyle>
#include <QUrl>

#include <dlfcn.h>

namespace flowtally {

namespace {

// Qt's GStreamer back end builds its player from elements of GStreamer's
// base and good plug-in sets and crashes when one of them is not installed,
// so each is asked for first. Empty when all are there, or when the media
// back end is not GStreamer.
QString MissingGStreamerElements()
{
    // Asking for the formats loads the media back end, which starts GStreamer.
    (void)QMediaFormat().supportedFileFormats(QMediaFormat::Decode);
    void *gstreamer = dlopen("libgstreamer-1.0.so.0", RTLD_NOW | RTLD_NOLOAD);
    if (!gstreamer)
        return {};
    const auto find = reinterpret_cast<void *(*)(const char *)>(dlsym(gstreamer, "gst_element_factory_find"));
    const auto release = reinterpret_cast<void (*)(void *)>(dlsym(gstreamer, "gst_object_unref"));
    QStringList missing;
    if (find && release) {
        for (const char *name : {"uridecodebin", "audioconvert", "audioresample", "volume", "videoconvert",
                                 "videoscale", "input-selector", "queue", "autoaudiosink"}) {
            if (void *factory = find(name))
                release(factory);
            else
                missing << QLatin1String(name);
        }
    }
    dlclose(gstreamer);
    return missing.join(QLatin1String(", "));
}

// One player for the program: a new sound replaces the one still playing.
void PlaySoundFile(const QString &fileName)
{
    static QPointer<QMediaPlayer> player;
    if (!player) {
        static const QString missing = MissingGStreamerElements();
        if (!missing.isEmpty())
            throw Exception(QStringLiteral("GStreamer lacks what sounds are played with (%1): install its base and "
                                           "good plug-ins (gstreamer1.0-plugins-base, gstreamer1.0-plugins-good)")
                                .arg(missing));
        player = new QMediaPlayer(QCoreApplication::instance());
        player->setAudioOutput(new QAudioOutput(player));
    }
    player->stop();
    player->setSource(QUrl::fromLocalFile(QFileInfo(fileName).absoluteFilePath()));
    player->play();
}

class TQtDesktop : public TDesktop
{
public:
    void Beep() override { QApplication::beep(); }

    void PlaySound(const QString &FileName) override { PlaySoundFile(FileName); }

    QPoint ScreenDpi() const override
    {
        const QScreen *screen = qobject_cast<QGuiApplication *>(QCoreApplication::instance())
                                    ? QGuiApplication::primaryScreen()
                                    : nullptr;
        if (!screen)
            return {};
        return QPoint(qRound(screen->logicalDotsPerInchX()), qRound(screen->logicalDotsPerInchY()));
    }

    int SmallIconSize() const override
    {
        if (!qobject_cast<QApplication *>(QCoreApplication::instance()))
            return 0;
        return QApplication::style()->pixelMetric(QStyle::PM_SmallIconSize);
    }

    bool OpenUrl(const QUrl &Url) override { return QDesktopServices::openUrl(Url); }
};

} // namespace

void InstallDesktop()
{
    static TQtDesktop desktop;
    SetDesktop(&desktop);
}

} // namespace flowtally
