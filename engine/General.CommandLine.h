#pragma once
// The notification's "sound or program" setting: an audio file to play, or a
// command line to start.
#include <QString>
#include <QStringList>

namespace flowtally {

// Whether a file name ends in one of the audio extensions (ASCII case ignored).
bool IsAudioFileName(const QString &FileName);
// Splits a command line into words: blanks separate, double quotes group.
QStringList SplitCommandLine(const QString &Text);

} // namespace flowtally
