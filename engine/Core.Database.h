#pragma once
// The program's database: Flowtally.db3 in the per-user data folder, brought
// to schema version 11 step by step. One instance, reached through Database().
#include "engine/General.SQLiteDB.h"

namespace flowtally {

// Status of an hour of the week, stored in HOUR.STATUS as 'P', 'N', 'I'.
enum class THourStatus { hsOnPeakHour, hsOffPeakHour, hsIgnoreHour };

inline constexpr int kSchemaVersion = 11;

class TFlowtallyDB : public TSQLiteDBEx
{
public:
    // Opens the file (creating folder and file when missing) and upgrades it;
    // when that fails, runs on a private in-memory database and keeps the
    // reason in FallbackReason().
    explicit TFlowtallyDB(const QString &fileName);
    ~TFlowtallyDB() override = default;

    void InitSchema() override;

    // Why the file could not be used (empty when it is used).
    const QString &FallbackReason() const { return m_fallbackReason; }

    // Cache of the last hour-status lookup (usage queries).
    qint32 HourKey = -1;
    THourStatus HourStatus = THourStatus::hsIgnoreHour;

    // The default place of the database file.
    static QString DefaultFileName();

protected:
    int MaxSchemaVersion() const override { return kSchemaVersion; }

private:
    void RunUpgradeSteps();
    QString m_fallbackReason;
};

// The program's database, created on first use (at the default file name, or
// at the one given to SetDatabaseFileName before that).
TFlowtallyDB &Database();
void SetDatabaseFileName(const QString &fileName);
// Frees the database (program end; tests).
void FreeDatabase();

} // namespace flowtally
