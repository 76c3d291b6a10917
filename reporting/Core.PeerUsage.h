#pragma once
// What the other computers of the LAN sent us, summed per computer over a
// period for the usage report. Their counts come from outside: they are
// added up here in 128 bits, never by SQLite's SUM (which fails on an
// overflow), and a sum beyond 64 bits shows as the largest value.
#include "engine/General.DayTime.h"

#include <QString>

#include <cstdint>
#include <vector>

namespace flowtally {

class TSQLiteDB;

struct TPeerUsageItem
{
    QString Name;
    uint64_t DataIn = 0;
    uint64_t DataOut = 0;
};

// Every peer with rows from the day From to the day To, in the order the
// peers were first stored. A count below zero (never stored by the program)
// counts as nothing. Raises ESQLiteException; the caller holds the lock.
std::vector<TPeerUsageItem> GetPeerUsage(TSQLiteDB &Db, DayTime From, DayTime To);

} // namespace flowtally
