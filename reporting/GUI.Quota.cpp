/*
 * Draws how much of a traffic quota and of its period is used, in a window that also holds the
 * reminder settings and opens the set-up dialog. Gather copies the quota's figures into a plain
 * struct, and painting works from that copy and the colours in the settings, so a repaint does not
 * query the usage again. Render builds an image in device pixels and paintEvent fits it to the
 * widget. Accepted set-up changes go straight into the shared quota object, and they show only
 * once UpdateSummary has run again. The reminder switch and threshold are written back when the
 * window is destroyed.
 */
#include "reporting/GUI.Quota.h"

#include "display/GUI.FormBuild.h"

#include "display/GUI.Dialogs.h"
#include "display/GUI.Colors.h"
#include "engine/Core.Adapters.h"
#include "engine/Core.Formatter.h"
#include "engine/Core.Quota.h"
#include "engine/Core.Settings.h"
#include "engine/General.Lang.h"
#include "engine/General.Math.h"
#include "reporting/GUI.QuotaModify.h"
#include "display/GUI.PassPrompt.h"

#include <QCheckBox>
#include <QFontInfo>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace flowtally {

namespace {

// The order of the two moments does not matter, because the difference is taken as an absolute
// value: 10.25 and 12.0 differ by 1.75, which gives 1.
int WholeDaysBetween(DayTime A, DayTime B)
{
    // Whole days of the difference; the small allowance keeps a day that is
    // a rounding error short of whole a whole day.
    return static_cast<int>(std::floor(std::fabs(B.value() - A.value()) + 1e-9));
}

// Pen outlines both the whole bar and its filled part; Empty paints the full length and Fill the
// used share on top of it.
struct TBarColors
{
    TColor Pen, Empty, Fill;
};

// A bar: its colour, on the colour darkened.
TBarColors UsageBar(TColor Color)
{
    return {DarkenColor(Color, 30), DarkenColor(Color, 45), Color};
}

// Paints the full length first and the used share over it, so the part left uncovered reads as
// what remains.
void DrawBar(QPainter &P, const QRect &Row, quint64 Used, quint64 Allowance, const TBarColors &Colors)
{
    P.setPen(QPen(ColorToQColor(Colors.Pen), 1));
    P.setBrush(ColorToQColor(Colors.Empty));
    // The half-pixel inset puts the one-pixel outline on pixel centres, which keeps its straight
    // edges sharp under antialiasing and inside the row.
    const QRectF Whole = QRectF(Row).adjusted(0.5, 0.5, -0.5, -0.5);
    P.drawRoundedRect(Whole, 10, 10);
    // With no allowance there is no share to compute, and the division below would have a zero
    // divisor; the empty bar is already drawn.
    if (Allowance == 0)
        return;
    // The cap at 1 keeps overuse inside the bar: 1500 of 1000 fills it exactly, while 1 of 4 on a
    // row 300 pixels wide gives 75 pixels.
    const float Fraction = std::min(1.0f, float(double(Used) / double(Allowance)));
    const int Width = static_cast<int>(float(Row.width()) * Fraction);
    // A share below one pixel truncates to 0, such as 1 of 1000 on 300 pixels; the inset would
    // turn that into a rectangle of negative width.
    if (Width <= 0)
        return;
    P.setBrush(ColorToQColor(Colors.Fill));
    P.drawRoundedRect(QRectF(Row.left(), Row.top(), Width, Row.height()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
}

// Font is taken by value, so switching bold on and off here does not reach the caller's font. Each
// text is shortened with the metrics of the same weight it is drawn in, since bold text runs
// wider.
void DrawText(QPainter &P, const QRect &Row, const QString &Caption, const QString &Value, QFont Font)
{
    const int Half = Row.height() / 2;
    const QRect Upper(Row.left(), Row.top(), Row.width(), Half);
    // The lower half takes the odd pixel: a row 41 high splits into 20 and 21.
    const QRect Lower(Row.left(), Row.top() + Half, Row.width(), Row.height() - Half);
    Font.setBold(true);
    P.setFont(Font);
    P.drawText(Upper, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
               QFontMetrics(Font).elidedText(Caption, Qt::ElideRight, Upper.width()));
    Font.setBold(false);
    P.setFont(Font);
    P.drawText(Lower, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
               QFontMetrics(Font).elidedText(Value, Qt::ElideRight, Lower.width()));
}

} // namespace

// ---------------------------------------------------------------------------

TQuotaInfo::TQuotaInfo(QWidget *Owner) : QWidget(Owner)
{
    setObjectName(QStringLiteral("Info"));
}

// Collects everything into a local struct and returns it whole. If reading the used amounts
// raises, the caller's earlier values stay as they were, because the assignment never happens.
TQuotaInfo::TValues TQuotaInfo::Gather(const TQuota &Quota, DayTime Now)
{
    TValues V;
    V.PeakMode = Quota.Hours == 1;
    V.Kind = Quota.Kind;
    V.Now = Now;
    Quota.GetAllowances(V.OnPeakAllowance, V.OffPeakAllowance);
    Quota.GetPeriod(V.DateFrom, V.DateTo);
    V.PeriodText = Quota.GetPeriodText();
    Quota.GetUsed(V.UsedOnPeak, V.UsedOffPeak);
    return V;
}

void TQuotaInfo::PeriodDays(DayTime DateFrom, DayTime DateTo, DayTime Now, int &TotalDays, int &DaysLeft,
                            int &DaysElapsed)
{
    // At least one day, because this number is the divisor of the period bar.
    TotalDays = std::max(1, WholeDaysBetween(DateFrom, DateTo));
    DaysLeft = Now.datePart() < DateTo.value() ? WholeDaysBetween(Now, DateTo) + 2 : 1;
    // Never below 1, so the later cast to unsigned cannot wrap. A period that starts and ends
    // today has a total of 1 and 1 day left; the difference of 0 is raised to 1 and the bar is
    // full.
    DaysElapsed = std::max(1, TotalDays - DaysLeft);
}

QString TQuotaInfo::UsedText(quint64 Used, quint64 Allowance)
{
    const TFormatter &F = Formatter();
    if (Allowance == 0)
        return QString();
    QString Text = Lang().Translate(QStringLiteral("%s of %s"));
    // Each call replaces the first placeholder still present, so the used amount takes the first
    // and the allowance the second. A translation has to keep both, in that order.
    Text.replace(Text.indexOf(QStringLiteral("%s")), 2, F.FormatVolume(Used));
    Text.replace(Text.indexOf(QStringLiteral("%s")), 2, F.FormatVolume(Allowance));
    // The percentage is not capped as the bar is: 1500 of 1000 reads 150%. In the default rounding
    // mode halves go to the even number, so 1 of 8, which is 12.5, reads 12%.
    const double Percent = std::nearbyint(double(Used) / double(Allowance) * 100.0);
    return Text + QStringLiteral(" (%1%)").arg(static_cast<qint64>(Percent));
}

QString TQuotaInfo::PeriodText(const TValues &V)
{
    // Day quotas and sliding windows of hours show no count of days left, so their period text is
    // returned unchanged.
    if (V.Kind == 0 || V.Kind == 3)
        return V.PeriodText;
    int Total = 0, Left = 0, Elapsed = 0;
    PeriodDays(V.DateFrom, V.DateTo, V.Now, Total, Left, Elapsed);
    QString Text = Lang().Translate(QStringLiteral("%s (%d days left)"));
    Text.replace(QStringLiteral("%s"), V.PeriodText);
    Text.replace(QStringLiteral("%d"), QString::number(Left));
    return Text;
}

// Lays out bars on the left and texts on the right, one row per allowance and a last one for the
// period. All sizes are in image pixels, so margins and font are multiplied by Scale as well.
QImage TQuotaInfo::Render(QSize Size, double Scale) const
{
    const TSettings &S = Settings();
    const int Margin = static_cast<int>(std::lround(Scale * ScaleToDpi(10, logicalDpiX())));
    // At least one pixel each way, because a QImage of zero size is null and cannot be painted on.
    const int W = std::max(1, static_cast<int>(std::lround(Scale * Size.width())));
    const int H = std::max(1, static_cast<int>(std::lround(Scale * Size.height())));
    QImage Image(W, H, QImage::Format_ARGB32_Premultiplied);
    Image.fill(ColorToQColor(S.BackColor));
    QPainter P(&Image);
    P.setRenderHint(QPainter::Antialiasing, true);
    P.setPen(QPen(ColorToQColor(S.TextColor), 1));
    P.setBrush(Qt::NoBrush);
    P.drawRect(QRectF(0.5, 0.5, W - 1, H - 1));

    // Bars take 60% of the width: an image 1000 pixels wide gives them 600 and leaves 400 for the
    // texts.
    const int BarsWidth = static_cast<int>(W * 0.6);
    const int Rows = Values.PeakMode ? 3 : 2;
    auto RowRect = [&](int Row, bool Text) {
        // Multiplying before dividing makes neighbouring rows share their edge and the last one
        // end at H: a height of 430 in three rows gives edges at 0, 143, 286 and 430.
        const int Top = H * Row / Rows;
        const int Bottom = H * (Row + 1) / Rows;
        QRect R = Text ? QRect(BarsWidth, Top, W - BarsWidth, Bottom - Top) : QRect(0, Top, BarsWidth, Bottom - Top);
        // The vertical margin is limited to a quarter of the row, so at least half of a low row is
        // left for its content.
        const int V = std::min(Margin, R.height() / 4);
        return R.adjusted(Margin, V, -Margin, -V);
    };

    int TotalDays = 0, DaysLeft = 0, DaysElapsed = 0;
    PeriodDays(Values.DateFrom, Values.DateTo, Values.Now, TotalDays, DaysLeft, DaysElapsed);

    QFont Font = font();
    // QFontInfo gives the size in pixels even when the font was set in points, where
    // QFont::pixelSize would return -1. The lower bound is there because setPixelSize needs a
    // positive number.
    Font.setPixelSize(std::max(1, static_cast<int>(std::lround(Scale * QFontInfo(font()).pixelSize()))));
    auto Text = [&](int Row, const QString &Caption, const QString &Value) {
        P.setPen(ColorToQColor(S.TextColor));
        DrawText(P, RowRect(Row, true), Lang().Translate(Caption), Value, Font);
    };
    // A bar without an allowance stays empty (darkened).
    auto Usage = [&](int Row, quint64 Used, quint64 Allowance, TColor Color) {
        DrawBar(P, RowRect(Row, false), Used, Allowance, UsageBar(Color));
    };
    int Row = 0;
    if (Values.PeakMode) {
        // Row moves on only in the Text call, so the bar has to be drawn before its text to land
        // in the same row.
        Usage(Row, Values.UsedOnPeak, Values.OnPeakAllowance, S.RecvColor);
        Text(Row++, QStringLiteral("Peak Usage"), UsedText(Values.UsedOnPeak, Values.OnPeakAllowance));
        Usage(Row, Values.UsedOffPeak, Values.OffPeakAllowance, S.SendColor);
        Text(Row++, QStringLiteral("Off-Peak Usage"), UsedText(Values.UsedOffPeak, Values.OffPeakAllowance));
    } else {
        Usage(Row, Values.UsedOnPeak, Values.OnPeakAllowance, S.RecvColor);
        Text(Row++, QStringLiteral("Used"), UsedText(Values.UsedOnPeak, Values.OnPeakAllowance));
    }
    // The period reuses the usage bar, with elapsed days as the used amount and total days as the
    // allowance.
    DrawBar(P, RowRect(Row, false), quint64(DaysElapsed), quint64(TotalDays), UsageBar(S.TextColor));
    Text(Row, QStringLiteral("Period"), PeriodText(Values));
    return Image;
}

void TQuotaInfo::paintEvent(QPaintEvent *)
{
    // On a display with a ratio of 1.5, a widget of 400 by 200 is rendered at 600 by 300. The
    // image carries no ratio of its own, so it is drawn into the widget's rectangle rather than at
    // a point.
    const double Scale = devicePixelRatioF();
    QImage Image = Render(size(), Scale);
    QPainter P(this);
    P.setRenderHint(QPainter::SmoothPixmapTransform, true);
    P.drawImage(rect(), Image);
}

// ---------------------------------------------------------------------------

TfmQuota::TfmQuota(QWidget *Owner) : QWidget(Owner, Qt::Window)
{
    setObjectName(QStringLiteral("fmQuota"));
    // Closing the window deletes it, and the destructor is what stores the reminder settings.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("My Quota"));
    auto *Layout = new QVBoxLayout(this);
    Layout->setContentsMargins(15, 15, 15, 15);
    Layout->setSpacing(0);

    gbQuotaInfo = new QGroupBox(QStringLiteral("Quota summary"), this);
    gbQuotaInfo->setObjectName(QStringLiteral("gbQuotaInfo"));
    auto *GroupLayout = new QVBoxLayout(gbQuotaInfo);
    fpSummary = new QWidget(gbQuotaInfo);
    fpSummary->setObjectName(QStringLiteral("fpSummary"));
    auto *Summary = new QHBoxLayout(fpSummary);
    Summary->setContentsMargins(5, 5, 5, 5);
    lbQuotaInfo = new QLabel(QStringLiteral("%s"), fpSummary);
    lbQuotaInfo->setObjectName(QStringLiteral("lbQuotaInfo"));
    lbQuotaInfo->setTextFormat(Qt::PlainText);
    lbQuotaInfo->setWordWrap(true);
    lbQuotaInfo->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    QFont Bold = lbQuotaInfo->font();
    Bold.setBold(true);
    lbQuotaInfo->setFont(Bold);
    btSetup = new QPushButton(QStringLiteral("Settings..."), fpSummary);
    btSetup->setObjectName(QStringLiteral("btSetup"));
    Summary->addSpacing(10);
    Summary->addWidget(lbQuotaInfo, 1);
    Summary->addSpacing(10);
    Summary->addWidget(btSetup);
    GroupLayout->addWidget(fpSummary);
    Layout->addWidget(gbQuotaInfo);

    pnInfo = new QWidget(this);
    pnInfo->setObjectName(QStringLiteral("pnInfo"));
    auto *InfoLayout = new QVBoxLayout(pnInfo);
    InfoLayout->setContentsMargins(0, 15, 0, 15);
    Info = new TQuotaInfo(pnInfo);
    InfoLayout->addWidget(Info);
    Layout->addWidget(pnInfo, 1);

    fpControls = new QWidget(this);
    fpControls->setObjectName(QStringLiteral("fpControls"));
    auto *Controls = new QHBoxLayout(fpControls);
    Controls->setContentsMargins(0, 0, 0, 0);
    cbQuotaNotify = new QCheckBox(QStringLiteral("Notify when quota reaches, %"), fpControls);
    cbQuotaNotify->setObjectName(QStringLiteral("cbQuotaNotify"));
    seThreshold = new QSpinBox(fpControls);
    seThreshold->setObjectName(QStringLiteral("seThreshold"));
    seThreshold->setRange(10, 100);
    seThreshold->setSingleStep(5);
    seThreshold->setValue(10);
    Controls->addWidget(cbQuotaNotify);
    Controls->addSpacing(15);
    Controls->addWidget(seThreshold);
    Controls->addSpacing(15);
    Controls->addStretch(1);
    Layout->addWidget(fpControls);

    connect(btSetup, &QPushButton::clicked, this, [this] { RunGuarded([this] { btSetupClick(); }); });

    const TSettings &S = Settings();
    cbQuotaNotify->setChecked(S.QuotaNotifyEnabled);
    // The spin box clamps to its range of 10 to 100: a stored 5 shows as 10 and is written back as
    // 10 when the window goes.
    seThreshold->setValue(S.QuotaNotifyThreshold);
    const int Dpi = logicalDpiX();
    // The size is set before the move, because centring subtracts the middle of the window's own
    // rectangle.
    resize(ScaleToDpi(750, Dpi), ScaleToDpi(430, Dpi));
    // Centred on the screen.
    if (QScreen *Screen = QGuiApplication::primaryScreen())
        move(Screen->availableGeometry().center() - rect().center());
    // The used amounts include the last minute.
    RunGuarded([] { Adapters().Save(); });
    UpdateSummary();
}

TfmQuota::~TfmQuota()
{
    // The controls can still be read here: the child widgets are deleted later, in the base class
    // destructor.
    TSettings &S = Settings();
    S.QuotaNotifyEnabled = cbQuotaNotify->isChecked();
    S.QuotaNotifyThreshold = seThreshold->value();
    // The destructor must not throw: a failed save is shown, not raised.
    RunGuarded([] { Settings().Save(); });
}

void TfmQuota::UpdateSummary()
{
    lbQuotaInfo->setText(KeepUnitsTogether(Quota().GetDescription()));
    // If Gather raises, Info keeps its previous values and the repaint below shows those.
    RunGuarded([this] { Info->Values = TQuotaInfo::Gather(Quota(), Adapters().Now()); });
    Info->update();
}

// Fills the dialog from the shared quota, and writes all six terms back only on acceptance, so
// cancelling leaves the quota untouched.
void TfmQuota::btSetupClick()
{
    TfmPassPrompt::AskPassword();
    TfmQuotaModify Dialog(this);
    TQuota &Q = Quota();
    Dialog.SetQuotaKind(Q.Kind);
    Dialog.SetQuotaHours(Q.Hours == 1);
    Dialog.SetQuotaTraffic(Q.Traffic);
    Dialog.SetQuotaUnit(Q.Unit);
    Dialog.SetOnPeakAllowance(Q.OnPeakAllowance);
    Dialog.SetOffPeakAllowance(Q.OffPeakAllowance);
    if (Dialog.exec() != QDialog::Accepted)
        return;
    // The getters return small item numbers, at most 3, so the narrowing to 8 bits loses nothing.
    Q.Kind = static_cast<quint8>(Dialog.GetQuotaKind());
    Q.Hours = Dialog.GetQuotaHours() ? 1 : 0;
    Q.Traffic = static_cast<quint8>(Dialog.GetQuotaTraffic());
    Q.Unit = static_cast<quint8>(Dialog.GetQuotaUnit());
    Q.OnPeakAllowance = Dialog.GetOnPeakAllowance();
    Q.OffPeakAllowance = Dialog.GetOffPeakAllowance();
    UpdateSummary();
}

} // namespace flowtally
