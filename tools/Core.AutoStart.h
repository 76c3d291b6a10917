#pragma once
// Start at logon: the desktop's autostart entry of the current user
// ($XDG_CONFIG_HOME/autostart/flowtally.desktop) runs the program with the
// switch -auto. The entry is the only state; every read looks at it.
#include "engine/General.Exception.h"

#include <QString>

#include <functional>

namespace flowtally {

class EAutoStartError : public Exception
{
public:
    using Exception::Exception;
};

class TAutoStart
{
public:
    // True when the entry exists and the desktop would run it (not marked
    // Hidden).
    bool GetEnabled() const;
    // Creates or removes the entry when Value differs from GetEnabled.
    // Raises EAutoStartError when the entry cannot be written or removed.
    void SetEnabled(bool Value);
    bool Enabled() const { return GetEnabled(); }

    // Where the entry lives.
    static QString EntryFileName();
    // The Exec value that starts Program with -auto, quoted and escaped as
    // freedesktop.org's desktop entry rules ask. Raises EAutoStartError for a
    // path that an Exec line cannot hold (control characters).
    static QString ExecLine(const QString &Program);
    // The whole entry.
    static QByteArray EntryText(const QString &Program);

    // The program's absolute path (the running executable unless replaced).
    std::function<QString()> ProgramPath;

private:
    void Apply(bool Enable);
};

TAutoStart &AutoStart();

} // namespace flowtally
