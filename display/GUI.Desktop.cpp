/*
 * Answers the engine's desktop calls through one TDesktop object that has no fields of its own. A
 * sound goes from PlaySound through PlaySoundFile to an entry point looked up in a separate
 * module, and a missing module or failed playback comes back as an Exception. Nothing here can be
 * reached from outside until InstallDesktop hands the object over.
 */
#include "display/GUI.Desktop.h"

#include "engine/Core.Desktop.h"
#include "engine/General.Exception.h"

#include "display/GUI.SoundPlayer.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QLibrary>
#include <QScreen>
#include <QStringList>
#include <QStyle>
#include <QUrl>

#include <mutex>

namespace flowtally {

namespace {

// The player's module: beside the program (the build folder), else where it
// is installed. Opened once, at the first sound, and kept.
TPlaySoundEntry SoundPlayer()
{
    static std::mutex lock;
    static TPlaySoundEntry entry = nullptr;
    // Held for the whole search, so two first sounds at once load one after the other. A failed
    // search leaves entry null, and the next sound searches again.
    std::lock_guard guard(lock);
    if (entry)
        return entry;
    QStringList tried;
    for (const QString &folder : {QCoreApplication::applicationDirPath(), QStringLiteral(FLOWTALLY_MODULE_DIR)}) {
        const QString file = folder + QLatin1Char('/') + QLatin1String(kSoundModuleFile);
        if (!QFileInfo::exists(file))
            continue;
        // QLibrary's destructor does not unload the module, so entry stays valid after this object
        // is gone.
        QLibrary module(file);
        entry = reinterpret_cast<TPlaySoundEntry>(module.resolve(kPlaySoundEntry));
        if (entry)
            return entry;
        tried << module.errorString();
    }
    throw Exception(QStringLiteral("Sounds cannot be played: the sound player module %1 %2")
                        .arg(QLatin1String(kSoundModuleFile),
                             tried.isEmpty() ? QStringLiteral("is not installed")
                                             : QStringLiteral("could not be loaded (%1)").arg(tried.join(QStringLiteral("; ")))));
}

void PlaySoundFile(const QString &fileName)
{
    QString error;
    if (!SoundPlayer()(fileName, error))
        throw Exception(error);
}

class TQtDesktop : public TDesktop
{
public:
    void Beep() override { QApplication::beep(); }

    void PlaySound(const QString &FileName) override { PlaySoundFile(FileName); }

    QPoint ScreenDpi() const override
    {
        // The cast gives null without a GUI application, and the result is then (0, 0).
        const QScreen *screen = qobject_cast<QGuiApplication *>(QCoreApplication::instance())
                                    ? QGuiApplication::primaryScreen()
                                    : nullptr;
        if (!screen)
            return {};
        return QPoint(qRound(screen->logicalDotsPerInchX()), qRound(screen->logicalDotsPerInchY()));
    }

    int SmallIconSize() const override
    {
        // Widget styles need a QApplication; a plain QGuiApplication also gets 0.
        if (!qobject_cast<QApplication *>(QCoreApplication::instance()))
            return 0;
        return QApplication::style()->pixelMetric(QStyle::PM_SmallIconSize);
    }

    bool OpenUrl(const QUrl &Url) override { return QDesktopServices::openUrl(Url); }
};

} // namespace

void InstallDesktop()
{
    // Static, so the pointer handed over stays valid after the return.
    static TQtDesktop desktop;
    SetDesktop(&desktop);
}

} // namespace flowtally
