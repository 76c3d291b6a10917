#pragma once
// The commands the application lists share: search the web for an
// application, and show its file in the file manager.
#include <QString>

#include <functional>

namespace flowtally {

class TProcessLookup
{
public:
    // The query address of Name at the web search service (the name is
    // encoded as a query value).
    static QString SearchAddress(const QString &Name);
    void SearchWeb(const QString &Name);
    // The file manager opens the file's folder with the file selected (over
    // D-Bus); without a file manager that answers, the folder is opened.
    void OpenFileLocation(const QString &FileName);

    // The D-Bus call (tests put a recorder here); false when nobody answered.
    std::function<bool(const QString &FileUrl)> ShowItems;
    // Opening an address or folder (tests put a recorder here).
    std::function<void(const QString &Target)> Open;

    TProcessLookup();
};

// The program's one instance.
TProcessLookup &ProcessLookup();

} // namespace flowtally
