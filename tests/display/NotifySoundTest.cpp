#include "display/GUI.Desktop.h"
#include "engine/Core.Notify.h"
#include "engine/General.Exception.h"

#include "Readiness.h"

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace flowtally;

namespace {

// A tenth of a second of silence, 8 kHz mono 8-bit, in Dir.
QString SilentWav(const QTemporaryDir &Dir)
{
    const QString file = Dir.filePath(QStringLiteral("bell.wav"));
    QFile wav(file);
    if (!wav.open(QIODevice::WriteOnly))
        return QString();
    const quint32 samples = 800;
    const auto le32 = [](quint32 value) { return QByteArray(reinterpret_cast<const char *>(&value), 4); };
    // RIFF size, then the format: PCM, one channel, 8,000 samples and bytes a
    // second, one byte a frame, eight bits a sample.
    wav.write("RIFF" + le32(36 + samples) + "WAVE" + "fmt " + le32(16) +
              QByteArray("\x01\0\x01\0\x40\x1f\0\0\x40\x1f\0\0\x01\0\x08\0", 16) + "data" + le32(samples) +
              QByteArray(samples, char(0x80)));
    return file;
}

// The real player, twice (the second sound replaces the first).
TEST(NotifySound, ASoundIsPlayed)
{
    InstallDesktop();
    QTemporaryDir dir;
    const QString file = SilentWav(dir);
    ASSERT_FALSE(file.isEmpty());
    const TNotifySources sources = DefaultNotifySources();
    EXPECT_NO_THROW(sources.PlaySound(file));
    EXPECT_NO_THROW(sources.PlaySound(file));
}

// Run by the test below in a process whose GStreamer finds no plug-ins.
TEST(NotifySoundChild, DISABLED_WithoutPlugins)
{
    InstallDesktop();
    QTemporaryDir dir;
    try {
        DefaultNotifySources().PlaySound(SilentWav(dir));
        ADD_FAILURE() << "played without GStreamer's plug-ins";
    } catch (const Exception &e) {
        EXPECT_TRUE(e.message().contains(QLatin1String("gstreamer1.0-plugins-base"))) << e.message().toStdString();
    }
}

// Where GStreamer lacks the plug-ins Qt's player is built from, a sound
// says what is missing instead of crashing the program.
TEST(NotifySound, WithoutGStreamersPluginsPlayingSaysWhatIsMissing)
{
    QTemporaryDir dir;
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("plugins")));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("GST_PLUGIN_SYSTEM_PATH_1_0"), dir.filePath(QStringLiteral("plugins")));
    env.insert(QStringLiteral("GST_PLUGIN_PATH_1_0"), dir.filePath(QStringLiteral("plugins")));
    env.insert(QStringLiteral("GST_REGISTRY_1_0"), dir.filePath(QStringLiteral("registry.bin")));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    QString output;
    EXPECT_TRUE(test::RunChildTest(env, QStringLiteral("NotifySoundChild.DISABLED_WithoutPlugins"), test::kReadyMs,
                                   &output))
        << output.toStdString();
}

} // namespace
