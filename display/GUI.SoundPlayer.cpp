#include "display/GUI.SoundPlayer.h"

#include <QAudioOutput>
#include <QCoreApplication>
#include <QFileInfo>
#include <QMediaFormat>
#include <QMediaPlayer>
#include <QPointer>
#include <QStringList>
#include <QUrl>

#include <dlfcn.h>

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

} // namespace

// One player for the program: a new sound replaces the one still playing.
extern "C" Q_DECL_EXPORT bool flowtally_play_sound(const QString &FileName, QString &Error)
{
    // Checked against the declaration the program calls through.
    [[maybe_unused]] constexpr flowtally::TPlaySoundEntry Checked = &flowtally_play_sound;
    static QPointer<QMediaPlayer> player;
    if (!player) {
        static const QString missing = MissingGStreamerElements();
        if (!missing.isEmpty()) {
            Error = QStringLiteral("GStreamer lacks what sounds are played with (%1): install its base and "
                                   "good plug-ins (gstreamer1.0-plugins-base, gstreamer1.0-plugins-good)")
                        .arg(missing);
            return false;
        }
        player = new QMediaPlayer(QCoreApplication::instance());
        player->setAudioOutput(new QAudioOutput(player));
    }
    player->stop();
    player->setSource(QUrl::fromLocalFile(QFileInfo(FileName).absoluteFilePath()));
    player->play();
    return true;
}
