#pragma once
// A fresh usage database with the program's adapter list on a fake clock and
// user, for the usage report window and the backup, restore and reset tests.
#include "engine/Core.Adapters.h"
#include "engine/Core.ProcessTrack.h"
#include "engine/Core.Quota.h"
#include "engine/Core.Settings.h"
#include "engine/General.Lang.h"
#include "engine/TempDatabase.h"

#include <gtest/gtest.h>

namespace flowtally::test {

class UsageFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        FreeSettings();
        FreeQuota();
        FreeAdapters();
        Lang().SetLanguage(QStringLiteral("English"));
        TSettings &S = Settings();
        S.BackColor = 0xFFFFFF; // colours as stored: blue, green, red bytes
        S.TextColor = 0x000000;
        S.RecvColor = 0x0000FF; // red
        S.SendColor = 0xFF0000; // blue
        S.SlidingWindowHours = 24;
        S.WeekStartsOn = 1;
        S.MonthStartsOn = 1;
        Clock = DayTime::fromDateTime(QDate(2026, 12, 14), QTime(10, 30));
        User = QStringLiteral("alice");
        Adapters().SetSources({{}, [this] { return Clock; }, [this] { return User; }});
    }
    void TearDown() override
    {
        FreeAdapters();
        ProcessTrack().Clear();
        FreeQuota();
        FreeSettings();
    }

    TAdapterItemEx *AddAdapter(const QString &Name, TAdapterKind Kind = akLocal, bool Enabled = true)
    {
        auto Item = std::make_unique<TAdapterItemEx>();
        Item->Name = Name;
        Item->Description = Name;
        Item->Kind = Kind;
        TAdapterItemEx *Added = Adapters().Add(std::move(Item));
        if (Enabled)
            Added->SetEnabled(true);
        return Added;
    }

    // One save of In/Out on Adapter for Who at the hour of When.
    void Record(TAdapterItemEx *Adapter, const QString &Who, DayTime When, quint64 In, quint64 Out)
    {
        User = Who;
        Clock = When;
        Adapter->SetPending(In, Out);
        Adapters().Save();
    }

    static DayTime At(int Y, int M, int D, int H) { return DayTime::fromDateTime(QDate(Y, M, D), QTime(H, 0)); }

    static int UsageRows(const QString &Where = QString())
    {
        return TempDatabase::Value(QStringLiteral("SELECT COUNT(*) FROM USAGE U JOIN USER S ON S.ID = U.USER_ID ") + Where)
            .toInt();
    }

    TempDatabase Db;
    DayTime Clock;
    QString User;
};

} // namespace flowtally::test
