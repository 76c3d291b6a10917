#pragma once
// Taking over from the previous version of the program: its per-user,
// per-day, per-hour usage is copied once into the current database, and its
// taskbar desk band is hidden if the shell still shows it (the shell's part
// is the platform's: engine/linux/Core.Legacy.Linux.cpp; there is no such
// band on Linux).
#include "engine/General.Exception.h"
#include "engine/General.SQLiteDB.h"

#include <QString>

#include <memory>

namespace flowtally {

// The old data cannot be taken over as it is (the database's own errors
// arrive as ESQLiteException).
class ELegacyData : public Exception
{
public:
    using Exception::Exception;
};

class TLegacyData
{
public:
    // The old database, read as it is: opening it changes nothing.
    class TImport : public TSQLiteDB
    {
    public:
        explicit TImport(const QString &FileName);
        void InitSchema() override {}
    };

    static constexpr const char *kLegacyFileName = "Flowtally.DB";

    TLegacyData();
    ~TLegacyData();
    TLegacyData(const TLegacyData &) = delete;
    TLegacyData &operator=(const TLegacyData &) = delete;

    // Copies the old usage into the program's database in one transaction,
    // all of it on the first active adapter. False when there is no old file;
    // on any error nothing is kept and the error is raised.
    bool Import();

    // The old file in Folder, its name matched without regard to case (the
    // exact spelling first); empty when there is none.
    static QString FindLegacyFile(const QString &Folder);

private:
    void ImportUsers(TSQLiteDB &Target);
    void ImportUsage(TSQLiteDB &Target);

    std::unique_ptr<TImport> FImport; // open during Import only
};

class TLegacyDeskBand
{
public:
    // True when the old desk band was shown and is now hidden. Linux shells
    // have no desk bands, so there is never one to hide.
    bool HideLegacyDeskBand();
};

} // namespace flowtally
