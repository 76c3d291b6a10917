#pragma once
// The streaming report interface every export goes through: a document is a
// sequence of tables, each with an identifier, a caption, one header row,
// data rows and at most one summary row.
//
// Per table a caller calls BeginTable, WriteHeader once, then per data row
// BeginRow, one cell per header title, EndRow, optionally one summary row
// (BeginSummaryRow ... EndSummaryRow) and finally EndTable.
//
// The engine writes its uptime exports through this interface alone, and the
// five writers (Reporting.*) implement it; they know no window, so every
// window that saves or mails a report can use them.
#include "engine/General.DayTime.h"

#include <QString>
#include <QStringList>

#include <cstdint>

namespace flowtally {

class TReportWriter
{
public:
    TReportWriter() = default;
    virtual ~TReportWriter() = default;
    TReportWriter(const TReportWriter &) = delete;
    TReportWriter &operator=(const TReportWriter &) = delete;

    // Id and Caption may be empty.
    virtual void BeginTable(const QString &Id, const QString &Caption) = 0;
    virtual void EndTable() = 0;
    virtual void BeginRow() = 0;
    virtual void EndRow() = 0;
    virtual void BeginSummaryRow() = 0;
    virtual void EndSummaryRow() = 0;
    // The column titles; their number is the table's column count.
    virtual void WriteHeader(const QStringList &Titles) = 0;
    // The next cell of the current row. The JSON writer writes a text that
    // reads in full as an integer and reads back the same ("42") as a
    // number; "007" or "+42" stays a name.
    virtual void WriteCell(const QString &Value) = 0;
    // The next cell as a number the program writes: decimal digits with an
    // optional sign. The machine formats keep it a number; the others write
    // it as any cell.
    virtual void WriteNumberCell(const QString &Value) { WriteCell(Value); }
    // Text and HTML writers: localised cells and translated titles. CSV, XML
    // and JSON: fixed keys, raw numbers and ISO dates.
    virtual bool IsHumanReadable() = 0;

    // Typed cells, each ending in WriteCell or WriteNumberCell.
    // The locale's short date, or "yyyy-mm-dd".
    void WriteDateCell(DayTime Value) { WriteCell(DateCellText(Value, IsHumanReadable())); }
    // The locale's long time, or "hh:nn:ss" (24-hour clock); the time of day only.
    void WriteTimeCell(DayTime Value) { WriteCell(TimeCellText(Value, IsHumanReadable())); }
    // Signed decimal, no grouping.
    void WriteIntCell(int32_t Value) { WriteNumberCell(QString::number(Value)); }
    void WriteInt64Cell(int64_t Value) { WriteNumberCell(QString::number(static_cast<qlonglong>(Value))); }
    // Unsigned decimal of the whole 64-bit range, no grouping.
    void WriteUIntCell(uint64_t Value) { WriteNumberCell(QString::number(static_cast<qulonglong>(Value))); }

    static QString DateCellText(DayTime Value, bool HumanReadable)
    {
        // Day 0 is a stored day without a value: an empty cell, not 1899-12-30.
        if (Value.value() == 0)
            return QString();
        return Value.format(HumanReadable ? QStringLiteral("ddddd") : QStringLiteral("yyyy-mm-dd"));
    }
    static QString TimeCellText(DayTime Value, bool HumanReadable)
    {
        return Value.format(HumanReadable ? QStringLiteral("tt") : QStringLiteral("hh:nn:ss"));
    }
};

} // namespace flowtally
