#pragma once
// The program's sound player is a module of its own (flowtally-sound.so),
// opened at the first sound: Qt Multimedia and the audio libraries it pulls
// in (PulseAudio, the codecs) are loaded only by a program that plays a
// sound. The module holds GUI.SoundPlayer.cpp and nothing else of the
// program; GUI.Desktop.cpp opens it.
#include <QString>

namespace flowtally {

// The module's file name, and the function it exports:
//   bool flowtally_play_sound(const QString &FileName, QString &Error)
// plays the file without waiting for it (a new sound replaces the one still
// playing); false with Error set when it cannot.
inline constexpr char kSoundModuleFile[] = "flowtally-sound.so";
inline constexpr char kPlaySoundEntry[] = "flowtally_play_sound";
using TPlaySoundEntry = bool (*)(const QString &FileName, QString &Error);

} // namespace flowtally
