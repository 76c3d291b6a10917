/*
 * Adds up the peer rows of a span of days and pairs each sum with the peer's name. The first query
 * fills a map keyed by peer id, the second reads the names, and the map's order gives the order of
 * the result. Both run on the caller's connection, so the first is closed before the second is
 * prepared.
 */
#include "reporting/Core.PeerUsage.h"

#include "engine/General.Math.h"
#include "engine/General.SQLiteDB.h"

#include <map>

namespace flowtally {

std::vector<TPeerUsageItem> GetPeerUsage(TSQLiteDB &Db, DayTime From, DayTime To)
{
    struct TSum
    {
        unsigned __int128 In = 0;
        unsigned __int128 Out = 0;
    };
    // Each row added by us: 2^64 rows of the largest 64-bit count still fit
    // in 128 bits.
    std::map<qint64, TSum> Sums;
    Db.Prepare(QStringLiteral("SELECT PEER_ID, DATA_IN, DATA_OUT FROM PEER_USAGE WHERE DAY BETWEEN :DATE_LO AND "
                              ":DATE_HI ORDER BY PEER_ID"));
    {
        TQueryScope Query(Db);
        Db.BindDateByName(QStringLiteral("DATE_LO"), From);
        Db.BindDateByName(QStringLiteral("DATE_HI"), To);
        auto At = Sums.end();
        while (Db.Next()) {
            const qint64 Id = Db.GetInt64(0);
            // Rows come sorted by PEER_ID, so the map is searched only when the id changes: ids 3,
            // 3, 7 need two lookups.
            if (At == Sums.end() || At->first != Id)
                At = Sums.try_emplace(Id).first;
            const qint64 In = Db.GetInt64(1);
            const qint64 Out = Db.GetInt64(2);
            At->second.In += uint64_t(In > 0 ? In : 0);
            At->second.Out += uint64_t(Out > 0 ? Out : 0);
        }
        Query.Close();
    }
    std::vector<TPeerUsageItem> Items;
    if (Sums.empty())
        return Items;
    std::map<qint64, QString> Names;
    Db.Prepare(QStringLiteral("SELECT ID, NAME FROM PEER"));
    {
        TQueryScope Query(Db);
        while (Db.Next())
            Names[Db.GetInt64(0)] = Db.GetText(1);
        Query.Close();
    }
    Items.reserve(Sums.size());
    for (const auto &[Id, Sum] : Sums) {
        const auto Name = Names.find(Id);
        // A peer id without a PEER row keeps its sums and gets a null name.
        Items.push_back({Name == Names.end() ? QString() : Name->second, SaturatedTo64(Sum.In), SaturatedTo64(Sum.Out)});
    }
    return Items;
}

} // namespace flowtally
