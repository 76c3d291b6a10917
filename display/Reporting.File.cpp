#include "display/Reporting.File.h"

#include "display/GUI.Dialogs.h"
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
    if (Lower.endsWith(QStringLiteral(".htm")))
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

// The file type last chosen per list, for this run of the program.
std::map<QString, int> &LastTypes()
{
    static std::map<QString, int> Types;
    return Types;
}

} // namespace

bool SelectReportFile(QString &FileName, TReportFileType &Type, const QString &List)
{
    const QString Filter = Lang().TranslateDelimited(ReportFileFilter(), QLatin1Char('|'));
    const auto Last = List.isEmpty() ? LastTypes().end() : LastTypes().find(List);
    int Chosen = Last != LastTypes().end() ? Last->second : 0;
    if (!SelectFile(FileName, Filter, QStringLiteral(".txt"), QString(), QString(), true, &Chosen))
        return false;
    const TReportFileType Shown = Chosen >= int(TReportFileType::Text) && Chosen <= int(TReportFileType::JSON)
                                      ? TReportFileType(Chosen)
                                      : TReportFileType::Text;
    Type = ReportFileTypeFor(FileName, Shown);
    // The kind written: its type lists the file just saved.
    if (!List.isEmpty())
        LastTypes()[List] = int(Type);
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
