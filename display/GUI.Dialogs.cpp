#include "display/GUI.Dialogs.h"

#include "display/General.NaturalSort.h"
#include "engine/Core.StartupMessage.h"
#include "engine/General.Exception.h"
#include "engine/General.Lang.h"
#include "engine/OSUtil.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLocale>
#include <QMessageBox>
#include <QPointer>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QUrl>
#include <QWindow>

#include <atomic>

namespace flowtally {

namespace {

// The caption of every box: the product name, never translated.
const QString BoxCaption = QStringLiteral("Flowtally");

std::atomic<TBoxMode> g_boxMode{TBoxMode::Shown};

// A window that may vanish on its own while a box waits: a pop-up, a tool
// tip, or a stay-on-top window that frees itself (timed messages, the tray
// pop-ups close on a countdown or when the mouse leaves).
bool IsShortLived(const QWidget *W)
{
    const Qt::WindowType Type = W->windowType();
    return Type == Qt::Popup || Type == Qt::ToolTip || Type == Qt::SplashScreen ||
           (W->testAttribute(Qt::WA_DeleteOnClose) && W->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
}

// The window a box is put over: the active one, else the nearest window
// below it that lasts.
QWidget *BoxOwner()
{
    QWidget *W = QApplication::activeWindow();
    while (W && IsShortLived(W))
        W = W->parentWidget() ? W->parentWidget()->window() : nullptr;
    return W;
}

QMessageBox::StandardButton RunBox(QMessageBox::Icon Icon, const QString &Text,
                                   QMessageBox::StandardButtons Buttons,
                                   QMessageBox::StandardButton DefaultButton, const QString &Caption = BoxCaption)
{
    // The box belongs to no window, so no window's end can free it; it only
    // stands over its owner for the window manager.
    QPointer<QMessageBox> Box = new QMessageBox(Icon, Caption, Text, Buttons);
    Box->setTextFormat(Qt::PlainText);
    Box->setDefaultButton(DefaultButton);
    if (QWidget *Owner = BoxOwner()) {
        Box->winId();
        if (QWindow *Own = Owner->windowHandle(); Own && Box->windowHandle())
            Box->windowHandle()->setTransientParent(Own);
    }
    const int Result = Box->exec();
    delete Box.data();
    return static_cast<QMessageBox::StandardButton>(Result);
}

// A question nobody can see is answered with its negative button.
bool Unanswerable(const QString &Text)
{
    if (g_boxMode.load() == TBoxMode::Shown)
        return false;
    WriteErrorLine(Text + QStringLiteral(" (no answer: no box can be shown)"));
    return true;
}

// The folder of the last file chosen in a file dialog, for this session.
QString &LastFileFolder()
{
    static QString Folder;
    return Folder;
}

// The folder a file dialog starts in: InitialDir when it is one, else the
// folder of an absolute FileName, else the folder of the last file chosen,
// else the user's documents folder (or home); never the working folder.
QString FileDialogFolder(const QString &FileName, const QString &InitialDir)
{
    const auto IsFolder = [](const QString &Path) { return !Path.isEmpty() && QFileInfo(Path).isDir(); };
    if (IsFolder(InitialDir))
        return InitialDir;
    const QFileInfo File(FileName);
    if (!FileName.isEmpty() && File.isAbsolute() && IsFolder(File.absolutePath()))
        return File.absolutePath();
    if (IsFolder(LastFileFolder()))
        return LastFileFolder();
    const QString Documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    return IsFolder(Documents) ? Documents : QDir::homePath();
}

// Whether a pattern stands for every file.
bool IsAllFiles(const QString &Pattern)
{
    return Pattern == QLatin1String("*") || Pattern == QLatin1String("*.*");
}

// One file type of a filter: its place among the filter's pairs, its
// description and its patterns.
struct TFileType
{
    int Index;
    QString Description;
    QStringList Patterns;

    // The entry as the file dialog takes it; it reads the patterns from the
    // last parentheses of an entry, and "*.*" means every file, also those
    // without an extension.
    QString DialogFilter() const
    {
        QStringList Shown;
        for (const QString &P : Patterns)
            Shown.append(IsAllFiles(P) ? QStringLiteral("*") : P);
        return Description + QStringLiteral(" (") + Shown.join(QLatin1Char(' ')) + QLatin1Char(')');
    }
};

// The file types of a filter; a pair without patterns is left out.
QList<TFileType> FileTypes(const QString &Filter)
{
    const QStringList Parts = Filter.split(QLatin1Char('|'));
    QList<TFileType> Types;
    for (qsizetype I = 0; I + 1 < Parts.size(); I += 2) {
        TFileType Type{int(I / 2), Parts[I].trimmed(), {}};
        for (const QString &Pattern : Parts[I + 1].split(QLatin1Char(';'), Qt::SkipEmptyParts))
            if (!Pattern.trimmed().isEmpty())
                Type.Patterns.append(Pattern.trimmed());
        if (!Type.Patterns.isEmpty())
            Types.append(Type);
    }
    return Types;
}

// The file dialog, told just before it takes the chosen name.
class TFileDialog : public QFileDialog
{
public:
    using QFileDialog::QFileDialog;
    std::function<void()> BeforeAccept;

protected:
    void accept() override
    {
        if (BeforeAccept)
            BeforeAccept();
        QFileDialog::accept();
    }
};

} // namespace

void SetMessageBoxMode(TBoxMode Mode)
{
    g_boxMode = Mode;
}

TBoxMode MessageBoxMode()
{
    return g_boxMode.load();
}

bool IsScreenlessPlatform()
{
    const QString Platform = QGuiApplication::platformName();
    return Platform == QLatin1String("offscreen") || Platform == QLatin1String("minimal");
}

void ShowError(const QString &Text)
{
    WriteErrorLine(Text);
    switch (g_boxMode.load()) {
    case TBoxMode::Shown:
        RunBox(QMessageBox::Critical, Text, QMessageBox::Ok, QMessageBox::Ok);
        break;
    case TBoxMode::NoScreen:
        break;
    case TBoxMode::Stopping:
        KeepForNextStart(Text);
        break;
    }
}

void ShowInfo(const QString &Text)
{
    if (g_boxMode.load() != TBoxMode::Shown) {
        WriteErrorLine(Text);
        return;
    }
    RunBox(QMessageBox::Information, Text, QMessageBox::Ok, QMessageBox::Ok);
}

bool AskOkCancel(const QString &Text)
{
    return AskOkCancelCaptioned(Text, BoxCaption);
}

bool AskOkCancelCaptioned(const QString &Text, const QString &Caption)
{
    if (Unanswerable(Text))
        return false;
    return RunBox(QMessageBox::Question, Text, QMessageBox::Ok | QMessageBox::Cancel,
                  QMessageBox::Ok, Caption)
        == QMessageBox::Ok;
}

bool AskYesNo(const QString &Text)
{
    if (Unanswerable(Text))
        return false;
    return RunBox(QMessageBox::Question, Text, QMessageBox::Yes | QMessageBox::No,
                  QMessageBox::Yes)
        == QMessageBox::Yes;
}

QString FileDialogFilter(const QString &Filter)
{
    QStringList Result;
    for (const TFileType &Type : FileTypes(Filter))
        Result.append(Type.DialogFilter());
    return Result.join(QStringLiteral(";;"));
}

QString FileTypeExtension(const QString &Filter, int FileType, const QString &DefaultExt)
{
    QString Default = DefaultExt;
    if (Default.startsWith(QLatin1Char('.')))
        Default.remove(0, 1);
    for (const TFileType &Type : FileTypes(Filter)) {
        if (Type.Index != FileType)
            continue;
        const QString First = Type.Patterns.first();
        const bool Plain = First.startsWith(QLatin1String("*.")) && First.size() > 2 &&
                           !First.mid(2).contains(QRegularExpression(QStringLiteral("[*?\\[\\]]")));
        return Plain ? First.mid(2) : Default;
    }
    return Default;
}

int FileTypeOf(const QString &FileName, const QString &Filter)
{
    const QString Name = QFileInfo(FileName).fileName();
    if (Name.isEmpty())
        return -1;
    for (const TFileType &Type : FileTypes(Filter))
        for (const QString &Pattern : Type.Patterns) {
            if (IsAllFiles(Pattern))
                continue;
            const QRegularExpression Match(QRegularExpression::wildcardToRegularExpression(Pattern),
                                           QRegularExpression::CaseInsensitiveOption);
            if (Match.match(Name).hasMatch())
                return Type.Index;
        }
    return -1;
}

bool SelectFile(QString &FileName, const QString &Filter, const QString &DefaultExt,
                const QString &Title, const QString &InitialDir, bool Save, int *FileType)
{
    if (g_boxMode.load() != TBoxMode::Shown)
        return false;
    TFileDialog Dialog(BoxOwner());
    if (Save) {
        Dialog.setAcceptMode(QFileDialog::AcceptSave);
        Dialog.setFileMode(QFileDialog::AnyFile);
    } else {
        Dialog.setAcceptMode(QFileDialog::AcceptOpen);
        Dialog.setFileMode(QFileDialog::ExistingFile);
    }
    if (!Title.isEmpty())
        Dialog.setWindowTitle(Title);
    const QList<TFileType> Types = FileTypes(Filter);
    QStringList DialogFilters;
    for (const TFileType &Type : Types)
        DialogFilters.append(Type.DialogFilter());
    const auto TypeShown = [&Dialog, &Types, &DialogFilters]() {
        const qsizetype At = DialogFilters.indexOf(Dialog.selectedNameFilter());
        return At >= 0 ? Types[At].Index : Types.isEmpty() ? -1 : Types.first().Index;
    };
    // Saving, the type shown names the extension that a name typed without
    // one gets, as the user sees it chosen: it follows the choice up to the
    // moment the dialog takes the name (and the overwrite question asks
    // about the file that is written).
    const auto FollowType = [&] {
        Dialog.setDefaultSuffix(FileTypeExtension(Filter, Save ? TypeShown() : -1, DefaultExt));
    };
    if (!DialogFilters.isEmpty()) {
        Dialog.setNameFilters(DialogFilters);
        // The type of the proposed name's ending, else the caller's.
        int Proposed = FileTypeOf(FileName, Filter);
        if (Proposed < 0 && FileType)
            Proposed = *FileType;
        for (qsizetype I = 0; I < Types.size(); ++I)
            if (Types[I].Index == Proposed)
                Dialog.selectNameFilter(DialogFilters[I]);
    }
    FollowType();
    QObject::connect(&Dialog, &QFileDialog::filterSelected, &Dialog, FollowType);
    Dialog.BeforeAccept = FollowType;
    Dialog.setDirectory(FileDialogFolder(FileName, InitialDir));
    // The name only: a whole path would take the dialog to its folder.
    if (!FileName.isEmpty())
        Dialog.selectFile(QFileInfo(FileName).fileName());
    if (Dialog.exec() != QDialog::Accepted)
        return false;
    const QStringList Chosen = Dialog.selectedFiles();
    if (Chosen.isEmpty())
        return false;
    FileName = Chosen.first();
    LastFileFolder() = QFileInfo(FileName).absolutePath();
    if (FileType)
        *FileType = TypeShown();
    return true;
}

void ShowApplicationError(const QString &Text)
{
    static bool Showing = false;
    if (Showing)
        return;
    Showing = true;
    try {
        ShowError(Text);
    } catch (...) {
    }
    Showing = false;
}

bool RunGuarded(const std::function<void()> &Action)
{
    try {
        Action();
        return true;
    } catch (const EAbort &) {
    } catch (const Exception &E) {
        ShowApplicationError(E.message());
    } catch (const std::exception &E) {
        ShowApplicationError(QString::fromUtf8(E.what()));
    }
    return false;
}

bool OpenWithDesktop(const QString &Target)
{
    const QUrl Url(Target.trimmed());
    const QString Shown = Url.isLocalFile() ? QDir::toNativeSeparators(Url.toLocalFile()) : Target.trimmed();
    const auto Report = [Shown] {
        ShowError(Lang().Translate(QStringLiteral("Unable to open %s")).replace(QStringLiteral("%s"), Shown));
    };
    // The desktop's opener may fail after it has started: the box comes
    // then, from the event loop.
    if (GetOSUtil().ShellOpen(Target, [Report] { RunGuarded(Report); }))
        return true;
    Report();
    return false;
}

int CompareLogical(const QString &S1, const QString &S2)
{
    return NaturalCompare(S1.toUtf8(), S2.toUtf8(), true, false, {}, {}, Qt::CaseInsensitive);
}

int CompareTextsLogical(const QString &S1, const QString &S2)
{
    if (S1.isEmpty())
        return S2.isEmpty() ? 0 : -1;
    if (S2.isEmpty())
        return 1;
    return CompareLogical(S1, S2);
}

} // namespace flowtally
