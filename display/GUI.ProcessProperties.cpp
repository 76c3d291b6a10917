/*
 * Shows the properties of an executable as rows of name and value in a two-column list.
 * AddFileProperties gathers them from the file itself, its desktop entry and the package database,
 * and passes each to AddProperty, which attaches a heap-allocated TProcessProperty to a new node.
 * The list reads its text from these objects through OnGetText and releases them through
 * OnFreeNode. Column widths are fitted when the window is shown, so rows are best added before
 * that.
 */
#include "display/GUI.ProcessProperties.h"

#include "display/GUI.ProcessIcon.h"
#include "display/GUI.TopMosts.h"
#include "engine/Core.Formatter.h"
#include "engine/General.DayTime.h"
#include "engine/General.Lang.h"
#include "engine/General.Math.h"
#include "engine/General.Names.h"

#include <QDateTime>
#include <QFileInfo>
#include <QFontMetrics>
#include <QLocale>
#include <QProcess>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace flowtally {

TfmProcessProperties::TfmProcessProperties(QWidget *Owner)
    : QWidget(Owner, Qt::Window)
{
    setObjectName(QStringLiteral("fmProcessProperties"));
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Properties"));
    const int dpi = logicalDpiX();
    auto *layout = new QVBoxLayout(this);
    const int border = ScaleToDpi(15, dpi);
    layout->setContentsMargins(border, border, border, border);
    stProperties = new gui::TBranchlyStringTree(this);
    stProperties->setObjectName(QStringLiteral("stProperties"));
    layout->addWidget(stProperties);
    stProperties->SetOptions(gui::TBranchlyStringTree::loCopy | gui::TBranchlyStringTree::loSave |
                             gui::TBranchlyStringTree::loMultiSelect);
    TBTHeader &header = stProperties->GetHeader();
    header.Columns().Add(ScaleToDpi(150, dpi));
    header.Columns().Add(ScaleToDpi(320, dpi));
    header.SetAutoSizeIndex(1);
    stProperties->OnGetText = [this](TBaseBranchlyTree *, PBranchlyNode Node, TColumnIndex Column, TBSTTextType,
                                     QString &Text) {
        const auto *property = stProperties->NodeObject<TProcessProperty>(Node);
        // AddProperty creates the node first and attaches its object afterwards, so a node can be
        // without one for a moment.
        if (!property)
            return;
        Text = Column == 0 ? property->Name : Column == 1 ? property->Value : QString();
    };
    // The node owns its property object. The pointer is reset after the delete so that nothing
    // reads it or frees it again.
    stProperties->OnFreeNode = [this](TBaseBranchlyTree *, PBranchlyNode Node) {
        delete stProperties->NodeObject<TProcessProperty>(Node);
        stProperties->SetNodeObject(Node, nullptr);
    };
    resize(ScaleToDpi(540, dpi) + 2 * border, ScaleToDpi(240, dpi) + 2 * border);
    if (Owner) {
        QWidget *ownerWindow = Owner->window();
        // Centres this window on its owner; it relies on the resize above, since rect() has to
        // have its final size.
        move(ownerWindow->geometry().center() - rect().center());
        // Above the window it came from, also when that one stays on top of
        // all others (the graph window): a window of its own would open
        // under it.
        if (ownerWindow->windowFlags().testFlag(Qt::WindowStaysOnTopHint)) {
            setWindowFlag(Qt::WindowStaysOnTopHint);
            GiveWayToDialogs(this);
        }
    }
}

void TfmProcessProperties::showEvent(QShowEvent *Event)
{
    QWidget::showEvent(Event);
    FitColumns();
    // The list may not have its final viewport width yet during the show event, so the columns are
    // fitted again once the event loop runs. With this as the context object, the call is dropped
    // if the window is destroyed first.
    QTimer::singleShot(0, this, [this] { FitColumns(); });
    raise();
    activateWindow();
}

void TfmProcessProperties::FitColumns()
{
    // Names and values side by side in the window's width, from the left
    // edge: the names as wide as the longest (at least the designed width),
    // the values the rest.
    const int dpi = logicalDpiX();
    const QFontMetrics metrics(stProperties->font());
    int names = ScaleToDpi(150, dpi);
    for (PBranchlyNode node = stProperties->GetFirst(); node; node = stProperties->GetNext(node))
        if (const auto *property = stProperties->NodeObject<TProcessProperty>(node))
            names = std::max(names, metrics.horizontalAdvance(property->Name) + ScaleToDpi(24, dpi));
    const int room = stProperties->viewport()->width();
    // Names get at most half the room, so one long name cannot push the values out. With a room of
    // 500 and a widest name of 324 including its padding, both columns get 250; with 200 they get
    // 200 and 300.
    names = std::min(names, room / 2);
    TBranchlyTreeColumns &columns = stProperties->GetHeader().Columns();
    columns[0]->SetWidth(names);
    columns[1]->SetWidth(std::max(columns[1]->MinWidth, room - names));
    stProperties->SetOffsetX(0);
}

// The rows are cleared here because the OnFreeNode handler reads stProperties, a member of this
// class. The list itself is a child widget and is deleted later, by the QWidget destructor, when
// that member no longer exists.
TfmProcessProperties::~TfmProcessProperties()
{
    // The rows go with the list, which frees them through OnFreeNode.
    stProperties->Clear();
}

void TfmProcessProperties::AddProperty(const QString &Name, const QString &Value)
{
    PBranchlyNode node = stProperties->AddChild(nullptr);
    stProperties->SetNodeObject(node, new TProcessProperty{Name, ShownName(Value)});
}

void TfmProcessProperties::AddFileProperties(const QString &FileName)
{
    const QFileInfo info(FileName);
    // A missing file adds no rows at all, and the later steps can count on a canonical path.
    if (FileName.isEmpty() || !info.exists())
        return;
    AddProperty(Lang().Translate(QStringLiteral("Path")), info.absoluteFilePath());
    AddProperty(Lang().Translate(QStringLiteral("Size")), Formatter().FormatVolume(quint64(info.size())));
    AddProperty(Lang().Translate(QStringLiteral("Modified")),
                DateTimeText(info.lastModified()));
    if (const TDesktopEntries::TEntry *entry = DesktopEntries().Find(info.absoluteFilePath())) {
        if (!entry->Name.isEmpty())
            AddProperty(Lang().Translate(QStringLiteral("Name")), entry->Name);
        if (!entry->Comment.isEmpty())
            AddProperty(Lang().Translate(QStringLiteral("Comment")), entry->Comment);
    }
    QProcess dpkg;
    // Where dpkg-query is not installed the start fails, waitForFinished returns false and the row
    // is left out. A file that belongs to no package gives a non-zero exit code, with the same
    // result. The wait blocks the window's thread for up to 3 seconds.
    dpkg.start(QStringLiteral("dpkg-query"), {QStringLiteral("-S"), info.canonicalFilePath()});
    if (dpkg.waitForFinished(3000) && dpkg.exitCode() == 0) {
        const QString line = QString::fromUtf8(dpkg.readAllStandardOutput()).section(QLatin1Char('\n'), 0, 0);
        // The package name ends at the first colon, which also cuts off an architecture:
        // "coreutils: /usr/bin/ls" gives "coreutils" and "libc6:amd64: /path" gives "libc6".
        const QString package = line.section(QLatin1Char(':'), 0, 0).trimmed();
        if (!package.isEmpty())
            AddProperty(Lang().Translate(QStringLiteral("Package")), package);
    }
}

} // namespace flowtally
