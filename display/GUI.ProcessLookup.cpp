/*
 * Opens a web search for a name, or shows a file in the file manager over D-Bus. Both commands go
 * through the replaceable functions ShowItems and Open, which the constructor fills with the real
 * actions.
 */
#include "display/GUI.ProcessLookup.h"

#include "display/GUI.Dialogs.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QFileInfo>
#include <QUrl>
#include <QUrlQuery>

#ifndef FLOWTALLY_WEB_SEARCH_URL
// Can be set at build time; it has to be a string literal, because "/search" is joined to it by
// the preprocessor's literal concatenation.
#define FLOWTALLY_WEB_SEARCH_URL "https://duckduckgo.com"
#endif

namespace flowtally {

TProcessLookup::TProcessLookup()
{
    ShowItems = [](const QString &FileUrl) {
        QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
            QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
        call << QStringList{FileUrl} << QString();
        // Blocks the caller for up to 5 seconds. An error reply or a timeout returns false, and
        // OpenFileLocation then opens the folder.
        const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 5000);
        return reply.type() == QDBusMessage::ReplyMessage;
    };
    Open = [](const QString &Target) { OpenWithDesktop(Target); };
}

QString TProcessLookup::SearchAddress(const QString &Name)
{
    QUrl url(QStringLiteral(FLOWTALLY_WEB_SEARCH_URL "/search"));
    QUrlQuery query;
    // Encoded beforehand because QUrlQuery leaves "+" as it is, which servers read as a space:
    // "C++" becomes "C%2B%2B".
    query.addQueryItem(QStringLiteral("q"), QString::fromLatin1(QUrl::toPercentEncoding(Name)));
    url.setQuery(query.toString(QUrl::FullyEncoded), QUrl::StrictMode);
    return url.toString(QUrl::FullyEncoded);
}

void TProcessLookup::SearchWeb(const QString &Name)
{
    Open(SearchAddress(Name));
}

void TProcessLookup::OpenFileLocation(const QString &FileName)
{
    if (ShowItems(QUrl::fromLocalFile(FileName).toString(QUrl::FullyEncoded)))
        return;
    Open(QFileInfo(FileName).absolutePath());
}

TProcessLookup &ProcessLookup()
{
    static TProcessLookup lookup;
    return lookup;
}

} // namespace flowtally
