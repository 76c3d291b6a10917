#include "display/GUI.Graph.h"

#include "engine/Core.Adapters.h"
#include "engine/Core.Formatter.h"
#include "engine/Core.ProcessTrack.h"
#include "engine/Core.Settings.h"

#include <QHash>
#include <QLabel>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>

namespace flowtally {

void TProcessRateItem::GetPIDList(QString &Text) const
{
    QStringList Parts;
    for (uint32_t Pid : PIDs)
        Parts << QString::number(Pid);
    Text = Parts.join(QStringLiteral(", "));
}

void TProcessRateList::Update()
{
    Items.clear();
    TProcessTrackLock Lock;
    QHash<QString, size_t> Rows;
    for (const auto &[Pid, Process] : Lock.Processes()) {
        if (Process->Excluded)
            continue;
        int64_t In = 0;
        int64_t Out = 0;
        Process->GetRates(In, Out);
        if (In == 0 && Out == 0)
            continue;
        const QString Key = Process->ImagePath + QLatin1Char('|') + Process->DisplayName;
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
    std::stable_sort(Items.begin(), Items.end(), [](const TProcessRateItem &A, const TProcessRateItem &B) {
        return A.RateIn + A.RateOut > B.RateIn + B.RateOut;
    });
}

TfmGraph::TfmGraph(const QString &Name) : QWidget(nullptr, Qt::Window), AdapterName(Name)
{
    setObjectName(QStringLiteral("fmGraph"));
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(Name);
    auto *Layout = new QVBoxLayout(this);
    lbRates = new QLabel(this);
    lbRates->setObjectName(QStringLiteral("lbRates"));
    lbRates->setTextFormat(Qt::PlainText);
    Layout->addWidget(lbRates);
    resize(260, 90);
    ApplySettings();
}

void TfmGraph::Refresh(QObject *)
{
    if (!OnGetData)
        return;
    auto In = std::make_unique<TRateHistory>();
    auto Out = std::make_unique<TRateHistory>();
    OnGetData(*In, *Out);
    lbRates->setText(Formatter().FormatRate(static_cast<uint64_t>(In->Average()), QStringLiteral("▼")) +
                     QStringLiteral("   ") +
                     Formatter().FormatRate(static_cast<uint64_t>(Out->Average()), QStringLiteral("▲")));
}

void TfmGraph::ApplySettings()
{
    const bool ClickThrough = Settings().EnableOpacity && Settings().ClickThrough;
    setAttribute(Qt::WA_TransparentForMouseEvents, ClickThrough);
    setWindowFlag(Qt::WindowStaysOnTopHint, Settings().AlwaysOnTop);
}

namespace {

QWidget *CreateGraphWindow(TAdapterItemEx &Item)
{
    auto *Form = new TfmGraph(Item.GetDisplayName());
    Form->OnGetData = [&Item](TRateHistory &In, TRateHistory &Out) { Item.GetHistories(In, Out); };
    return Form;
}

} // namespace

void InstallGraphWindows()
{
    SetGraphFactory(&CreateGraphWindow);
}

} // namespace flowtally
