#include "display/Reporting.File.h"

#include "display/GUI.Dialogs.h"
#include "engine/Core.Settings.h"
#include "engine/Core.StartupMessage.h"
#include "engine/General.Exception.h"
#include "engine/General.Failure.h"
#include "engine/General.Lang.h"
#include "engine/Reporting.CSV.h"
#include "engine/Reporting.HTML.h"
#include "engine/Reporting.JSON.h"
#include "engine/Reporting.TXT.h"
#include "engine/Reporting.XML.h"

#include <QFileInfo>
#include <QWidget>
#include <QSaveFile>

#include <map>

namespace flowtally {

namespace {

void WriteReportFile(const QString &FileName, const std::function<void(TReportWriter &)> &Write,
                     const std::function<std::unique_ptr<TReportWriter>(QIODevice *)> &NewWriter);

} // namespace

std::unique_ptr<TReportWriter> NewReportWriterFor(const QString &FileName, QIODevice *Device, const QString &Title)
{
    const QString Lower = FileName.toLower();
    if (Lower.endsWith(QStringLiteral(".htm")) || Lower.endsWith(QStringLiteral(".html")))
        return std::make_unique<THTMLReportWriter>(Device, Title);
    if (Lower.endsWith(QStringLiteral(".csv")))
        return std::make_unique<TCSVReportWriter>(Device);
    if (Lower.endsWith(QStringLiteral(".xml")))
        return std::make_unique<TXMLReportWriter>(Device);
    if (Lower.endsWith(QStringLiteral(".json")))
        return std::make_unique<TJSONReportWriter>(Device);
    return std::make_unique<TTextReportWriter>(Device);
}

std::unique_ptr<TReportWriter> NewReportWriter(TReportFileType Type, QIODevice *Device, const QString &Title)
{
    switch (Type) {
    case TReportFileType::CSV:
        return std::make_unique<TCSVReportWriter>(Device);
    case TReportFileType::HTML:
        return std::make_unique<THTMLReportWriter>(Device, Title);
    case TReportFileType::XML:
        return std::make_unique<TXMLReportWriter>(Device);
    case TReportFileType::JSON:
        return std::make_unique<TJSONReportWriter>(Device);
    case TReportFileType::Text:
        break;
    }
    return std::make_unique<TTextReportWriter>(Device);
}

QString ReportFileFilter()
{
    return QStringLiteral("Plain text|*.txt|CSV|*.csv|HTML|*.htm;*.html|XML|*.xml|JSON|*.json");
}

TReportFileType ReportFileTypeFor(const QString &FileName, TReportFileType Chosen)
{
    const int Type = FileTypeOf(FileName, ReportFileFilter());
    return Type >= 0 ? TReportFileType(Type) : Chosen;
}

namespace {

// The most lists whose last file type is remembered.
constexpr int kRememberedLists = 32;

// The file type each list saved to last, kept in the settings so that it
// outlasts the program's run: "list=type" lines, the most recent first.
std::map<QString, int> LastTypes()
{
    std::map<QString, int> Types;
    for (const QString &Line : Settings().ExportTypes.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const qsizetype At = Line.lastIndexOf(QLatin1Char('='));
        bool Number = false;
        const int Type = At > 0 ? Line.mid(At + 1).toInt(&Number) : -1;
        if (Number && Type >= int(TReportFileType::Text) && Type <= int(TReportFileType::JSON))
            Types.emplace(Line.left(At), Type);
    }
    return Types;
}

void RememberType(const QString &List, TReportFileType Type)
{
    QStringList Lines{List + QLatin1Char('=') + QString::number(int(Type))};
    for (const QString &Line : Settings().ExportTypes.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        if (Lines.size() < kRememberedLists && !Line.startsWith(List + QLatin1Char('=')))
            Lines << Line;
    QString Text = Lines.join(QLatin1Char('\n'));
    // Within the setting's bound: the oldest lists give way.
    while (Text.size() > TSettings::TextBound(QStringLiteral("ExportTypes")) && Lines.size() > 1) {
        Lines.removeLast();
        Text = Lines.join(QLatin1Char('\n'));
    }
    if (Text.size() > TSettings::TextBound(QStringLiteral("ExportTypes")))
        return;
    Settings().ExportTypes = Text;
    // The file is written whether or not this can be stored; the type is
    // then remembered until the program ends, and the reason is told.
    try {
        Settings().SaveKeys({"ExportTypes"});
    } catch (const Exception &E) {
        WriteErrorLine(E.message());
    }
}

} // namespace

bool SelectReportFile(QString &FileName, TReportFileType &Type, const QString &List)
{
    const QString Filter = Lang().TranslateDelimited(ReportFileFilter(), QLatin1Char('|'));
    const std::map<QString, int> Last = List.isEmpty() ? std::map<QString, int>() : LastTypes();
    const auto Found = Last.find(List);
    int Chosen = Found != Last.end() ? Found->second : 0;
    if (!SelectFile(FileName, Filter, QStringLiteral(".txt"), QString(), QString(), true, &Chosen))
        return false;
    const TReportFileType Shown = Chosen >= int(TReportFileType::Text) && Chosen <= int(TReportFileType::JSON)
                                      ? TReportFileType(Chosen)
                                      : TReportFileType::Text;
    Type = ReportFileTypeFor(FileName, Shown);
    // The kind written: its type lists the file just saved.
    if (!List.isEmpty())
        RememberType(List, Type);
    return true;
}

QString SaveListName(const QWidget *Widget)
{
    QStringList Names;
    for (const QWidget *W = Widget; W; W = W->isWindow() ? nullptr : W->parentWidget())
        if (!W->objectName().isEmpty())
            Names.prepend(W->objectName());
    return Names.join(QLatin1Char('/'));
}

void SaveReportFile(const QString &FileName, const QString &Title, const std::function<void(TReportWriter &)> &Write)
{
    WriteReportFile(FileName, Write, [&](QIODevice *Device) { return NewReportWriterFor(FileName, Device, Title); });
}

void SaveReportFile(const QString &FileName, TReportFileType Type, const QString &Title,
                    const std::function<void(TReportWriter &)> &Write)
{
    WriteReportFile(FileName, Write, [&](QIODevice *Device) { return NewReportWriter(Type, Device, Title); });
}

namespace {

void WriteReportFile(const QString &FileName, const std::function<void(TReportWriter &)> &Write,
                     const std::function<std::unique_ptr<TReportWriter>(QIODevice *)> &NewWriter)
{
    const QFileInfo Info(FileName);
    if (Info.exists() && (!Info.isFile() || Info.isSymLink()))
        throw Exception(FailureText(TFailureKind::FileCreate, FileName, QStringLiteral("not a regular file")));
    QSaveFile File(FileName);
    if (!File.open(QIODevice::WriteOnly))
        throw Exception(FileFailureText(File, FileName, true));
    std::unique_ptr<TReportWriter> Writer = NewWriter(&File);
    Write(*Writer);
    Writer.reset(); // flushes what it holds
    if (!File.commit())
        throw Exception(FileFailureText(File, FileName, false));
}

} // namespace

} // namespace flowtally
