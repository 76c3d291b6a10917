// The graph window's application list: the rate rows of the process table
// and the tree that shows them.
#include "display/GUI.Graph.h"

#include "display/GUI.ProcessIcon.h"
#include "display/GUI.Colors.h"
#include "engine/Core.Formatter.h"
#include "engine/Core.ProcessTrack.h"
#include "engine/Core.Settings.h"
#include "engine/General.Names.h"

#include <QHash>
#include <QPainter>

#include <algorithm>

namespace flowtally {

void TProcessRateItem::GetPIDList(QString &Text) const
{
    Text.clear();
    for (uint32_t Pid : PIDs) {
        if (!Text.isEmpty())
            Text += QStringLiteral(", ");
        Text += QString::number(Pid);
    }
}

void TProcessRateList::Update()
{
    // Row() hands out pointers into Items, so those taken before this call must not be used after
    // it.
    Items.clear();
    TProcessTrackLock Lock;
    const TProcessDict &Processes = Lock.Processes();
    if (Processes.empty())
        return;
    // Maps a key to the row's index, not its address, because Items may move its rows as it grows.
    QHash<QString, size_t> Rows;
    Rows.reserve(qsizetype(Processes.size()));
    QString Key;
    for (const auto &[Pid, Process] : Processes) {
        if (Process->Excluded)
            continue;
        int64_t In = 0;
        int64_t Out = 0;
        Process->GetRates(In, Out);
        // An application without traffic in either direction gets no row.
        if (In == 0 && Out == 0)
            continue;
        // Processes with the same path and name share a row: two with incoming rates of 100 and
        // 300 give one row of 400 that lists both PIDs. The same path under another name makes a
        // second row.
        Key.clear();
        Key += Process->ImagePath;
        Key += QLatin1Char('|');
        Key += Process->DisplayName;
        auto It = Rows.find(Key);
        if (It == Rows.end()) {
            TProcessRateItem Row;
            Row.ImagePath = Process->ImagePath;
            Row.DisplayName = Process->DisplayName;
            Items.push_back(std::move(Row));
            It = Rows.insert(Key, Items.size() - 1);
        }
        TProcessRateItem &Row = Items[*It];
        Row.RateIn += static_cast<uint64_t>(In);
        Row.RateOut += static_cast<uint64_t>(Out);
        Row.PIDs.push_back(Process->ProcessId);
    }
    // Busiest first, by both directions together. The sort is stable, so rows with equal totals
    // keep the order in which they were found.
    std::stable_sort(Items.begin(), Items.end(), [](const TProcessRateItem &A, const TProcessRateItem &B) {
        return A.RateIn + A.RateOut > B.RateIn + B.RateOut;
    });
}

// ---------------------------------------------------------------------------

namespace {

// Letters A-Z compared as a-z; every other character by its code.
int CompareAsciiNoCase(const QString &A, const QString &B)
{
    const auto Lower = [](char16_t C) { return C >= u'A' && C <= u'Z' ? char16_t(C + 32) : C; };
    const qsizetype N = std::min(A.size(), B.size());
    for (qsizetype I = 0; I < N; ++I) {
        const char16_t X = Lower(A[I].unicode());
        const char16_t Y = Lower(B[I].unicode());
        if (X != Y)
            return X < Y ? -1 : 1;
    }
    // Equal up to the shorter length: the shorter one goes first, so "app" comes before "Apple".
    return A.size() < B.size() ? -1 : A.size() > B.size() ? 1 : 0;
}

} // namespace

TProcesses::TProcesses(QWidget *Owner)
    : gui::TBranchlyStringTree(Owner), Icons(new TProcessIconCache(this))
{
    setObjectName(QStringLiteral("Processes"));
    SetImages(Icons);
}

TProcesses::~TProcesses()
{
    // The nodes point into the rows: they go first.
    Clear();
}

void TProcesses::Refresh()
{
    BeginUpdate();
    // The update has to be ended on failure as well, or the BeginUpdate would stay open; the error
    // still goes on to the caller.
    try {
        RateList.Update();
        SetRootNodeCount(uint32_t(RateList.Count()));
        // Update() has rebuilt the rows, so the pointers that DoInitNode left in the nodes have to
        // be set anew.
        ReinitNode(nullptr, true);
    } catch (...) {
        EndUpdate();
        throw;
    }
    EndUpdate();
}

const TProcessRateItem *TProcesses::Row(PBranchlyNode Node) const
{
    // Null for no node, for a node below the top level and for an index past the rows, as can
    // happen when the list has shrunk and the node count has not followed yet.
    if (!Node || Node->Parent != RootNode() || Node->Index >= RateList.Items.size())
        return nullptr;
    return &RateList.Items[Node->Index];
}

void TProcesses::DoInitNode(PBranchlyNode Parent, PBranchlyNode Node, TBranchlyNodeInitStates &InitStates)
{
    gui::TBranchlyStringTree::DoInitNode(Parent, Node, InitStates);
    // The node only borrows the row; RateList owns it.
    SetNodeObject(Node, const_cast<TProcessRateItem *>(Row(Node)));
}

void TProcesses::DoGetText(PBranchlyNode Node, TColumnIndex Column, TBSTTextType, QString &Text)
{
    const TProcessRateItem *Item = Row(Node);
    if (!Item) {
        Text.clear();
        return;
    }
    // Columns go by index, not by their place on the screen: 1 stays the download and 2 the upload
    // when ApplySettings swaps them.
    switch (Column) {
    case 0:
        Text = ShownName(Item->DisplayName);
        break;
    case 1:
        Text = Formatter().FormatRate(Item->RateIn, QStringLiteral("\u25BC"));
        break;
    case 2:
        Text = Formatter().FormatRate(Item->RateOut, QStringLiteral("\u25B2"));
        break;
    default:
        Text.clear();
        break;
    }
}

void TProcesses::DoPaintText(PBranchlyNode Node, QPainter &Canvas, TColumnIndex Column, TBSTTextType TextType)
{
    // The base class goes first, so that the pen set below is the one left for the text.
    gui::TBranchlyStringTree::DoPaintText(Node, Canvas, Column, TextType);
    if (Column == 1)
        Canvas.setPen(ColorToQColor(Settings().RecvColor));
    else if (Column == 2)
        Canvas.setPen(ColorToQColor(Settings().SendColor));
}

TCustomImageList *TProcesses::DoGetImageIndex(PBranchlyNode Node, TBTImageKind Kind, TColumnIndex Column, bool &,
                                              int &Index)
{
    if (Column != 0 || (Kind != ikNormal && Kind != ikSelected))
        return nullptr;
    // Index counts within Icons, the list given to SetImages in the constructor. A node without a
    // row leaves it untouched.
    if (const TProcessRateItem *Item = Row(Node))
        Index = Icons->GetImageIndex(Item->ImagePath);
    return nullptr;
}

int TProcesses::DoCompare(PBranchlyNode Node1, PBranchlyNode Node2, TColumnIndex Column)
{
    const TProcessRateItem *A = Row(Node1);
    const TProcessRateItem *B = Row(Node2);
    if (!A || !B)
        return 0;
    switch (Column) {
    case 0:
        return CompareAsciiNoCase(A->DisplayName, B->DisplayName);
    case 1:
        return gui::CompareOrder(A->RateIn, B->RateIn);
    case 2:
        return gui::CompareOrder(A->RateOut, B->RateOut);
    default:
        return 0;
    }
}

} // namespace flowtally
