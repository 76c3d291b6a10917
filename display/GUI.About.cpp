#include "display/GUI.About.h"

#include "display/GUI.SVGRenderer.h"

#include "display/GUI.Dialogs.h"
#include "display/GUI.FormBuild.h"
#include "engine/Core.Database.h"
#include "engine/Core.Formatter.h"
#include "engine/General.Addresses.h"
#include "engine/General.Lang.h"

#include "Version.h"

#include <QEvent>
#include <QGlyphRun>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QTextLayout>
#include <QVBoxLayout>

#include <algorithm>

namespace flowtally {

namespace {

QString Translate(const char *Text)
{
    return Lang().Translate(QString::fromUtf8(Text));
}

// True when Font, or a font the system falls back to, has a glyph for every
// character of Text.
bool CanDraw(const QString &Text, const QFont &Font)
{
    // Laying the text out makes Qt pick fallback fonts, so the glyph runs show what would really
    // be drawn. Glyph index 0 is a font's missing-glyph box.
    QTextLayout layout(Text, Font);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    for (const QGlyphRun &run : layout.glyphRuns())
        for (const quint32 glyph : run.glyphIndexes())
            if (glyph == 0)
                return false;
    return true;
}

// A statistics line without its leading picture (a symbol and a blank) where
// no font on this desktop can draw it: no empty boxes.
QString WithDrawablePicture(const QString &Line, const QFont &Font)
{
    const qsizetype blank = Line.indexOf(QLatin1Char(' '));
    // Lengths are in UTF-16 units: a picture such as 📈 takes two (a surrogate pair), ▼ takes one.
    // A first word of three or more units is therefore no picture.
    if (blank <= 0 || blank > 2)
        return Line;
    const QString picture = Line.left(blank);
    const char32_t first = picture.toUcs4().value(0);
    const QChar::Category category = QChar::category(first);
    // Short first words also occur in plain text. A line starting with "12 " passes the length
    // test but begins with a digit, so it stays whole.
    if (category != QChar::Symbol_Other && category != QChar::Symbol_Math)
        return Line;
    return CanDraw(picture, Font) ? Line : Line.mid(blank + 1);
}

// Fills the placeholders of a format ("%s", "%d", "%.1f") in order with the
// ready texts of Args; "%%" is a percent sign.
QString FormatArgs(const QString &Format, const QStringList &Args)
{
    QString result;
    // Arguments are taken strictly by position, so a translation must keep its placeholders in the
    // order of the original. Inserted text goes straight to the result and is not scanned again,
    // so a percent sign in it is harmless.
    qsizetype next = 0;
    for (qsizetype i = 0; i < Format.size(); ++i) {
        const QChar c = Format[i];
        if (c != QLatin1Char('%') || i + 1 >= Format.size()) {
            result += c;
            continue;
        }
        if (Format[i + 1] == QLatin1Char('%')) {
            result += QLatin1Char('%');
            ++i;
            continue;
        }
        // Skips width and precision without applying them; the caller has already rounded. With
        // the argument "99.5", "%.1f%%" becomes "99.5%": j stops at the f, and the following "%%"
        // yields the sign.
        qsizetype j = i + 1;
        while (j < Format.size() && (Format[j].isDigit() || Format[j] == QLatin1Char('.')))
            ++j;
        if (j < Format.size() && Format[j].isLetter()) {
            if (next < Args.size())
                result += Args[next];
            // Counted even when the arguments have run out, in which case the placeholder vanishes
            // from the result.
            ++next;
            i = j;
        } else {
            // No letter follows, so this is an ordinary percent sign. i stays on it, and the
            // characters looked over are copied by the next rounds.
            result += c;
        }
    }
    return result;
}

// The address without its scheme ("https://").
QString WithoutScheme(const QString &Url)
{
    const qsizetype at = Url.indexOf(QStringLiteral("://"));
    return at < 0 ? Url : Url.mid(at + 3);
}

} // namespace

TfmAbout::TfmAbout(QWidget *Owner) : QDialog(Owner)
{
    setObjectName(QStringLiteral("fmAbout"));
    setWindowTitle(QStringLiteral("About"));
    // The dialog frees itself once closed, so it has to be created with new and not used after
    // exec returns.
    setAttribute(Qt::WA_DeleteOnClose);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(15, 15, 15, 15);
    layout->setSpacing(0);

    pnLogoName = new QWidget(this);
    pnLogoName->setObjectName(QStringLiteral("pnLogoName"));
    pnLogoName->setFixedHeight(64);
    auto *top = new QHBoxLayout(pnLogoName);
    top->setContentsMargins(0, 0, 0, 0);
    top->setSpacing(12);
    imLogo = new QWidget(pnLogoName);
    imLogo->setObjectName(QStringLiteral("imLogo"));
    imLogo->setFixedSize(64, 64);
    // A bare QWidget draws no logo of its own; the filter catches its paint event.
    imLogo->installEventFilter(this);
    top->addWidget(imLogo);
    lbVersion = new QLabel(QStringLiteral("%s"), pnLogoName);
    lbVersion->setObjectName(QStringLiteral("lbVersion"));
    lbVersion->setTextFormat(Qt::PlainText);
    QFont bold = lbVersion->font();
    bold.setBold(true);
    lbVersion->setFont(bold);
    lbVersion->installEventFilter(this);
    top->addWidget(lbVersion, 1);
    layout->addWidget(pnLogoName);
    layout->addSpacing(15);

    gbStats = new QGroupBox(QStringLiteral("Since installation, Flowtally has:"), this);
    gbStats->setObjectName(QStringLiteral("gbStats"));
    auto *stats = new QVBoxLayout(gbStats);
    stats->setContentsMargins(10, 10, 10, 10);
    lbStats = new QLabel(QStringLiteral("Statistics"), gbStats);
    lbStats->setObjectName(QStringLiteral("lbStats"));
    lbStats->setTextFormat(Qt::PlainText);
    lbStats->setWordWrap(true);
    lbStats->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    stats->addWidget(lbStats, 1);
    layout->addWidget(gbStats, 1);
    layout->addStretch(0);
    lbGeoAttribution = NewGeoAttribution(this);
    layout->addSpacing(10);
    layout->addWidget(lbGeoAttribution);

    // FormCreate.
    lbVersion->setText(VersionText());
    // The version text opens the home page, where the build has one.
    if (!OutsideAddress(TOutsideAddress::HomePage).isEmpty())
        lbVersion->setCursor(Qt::PointingHandCursor);
    // A dialog border: the designed size, not resizable.
    setFixedSize(600, 500);
}

void TfmAbout::showEvent(QShowEvent *Event)
{
    // The designed size; taller only where the texts (a long translation, a
    // large font) would otherwise be cut.
    setFixedSize(600, std::max(500, layout()->totalHeightForWidth(600)));
    // Centred on the screen.
    if (const QScreen *screen = this->screen()) {
        // The frame includes the title bar and borders, and move also positions the frame, so both
        // agree. The size must be final before this, or the centre would be off.
        QRect frame = frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
    QDialog::showEvent(Event);
}

// The home page line is added only when the build has an address, and without its scheme;
// lbVersionClick fetches the full address again for opening.
QString TfmAbout::VersionText()
{
    QString text = QStringLiteral("%1 %2 \n").arg(QLatin1String(kCompanyName), QLatin1String(kProductName)) +
                   Lang().Translate(QStringLiteral("Version")) + QLatin1Char(' ') + QLatin1String(kVersionText) +
                   QStringLiteral(" © ") + QLatin1String(kLegalCopyright);
    const QString home = OutsideAddress(TOutsideAddress::HomePage);
    if (!home.isEmpty())
        text += QLatin1Char('\n') + WithoutScheme(home);
    return text;
}

// An empty result means that the database gave no totals, which FillStats takes as the sign to
// hide the box. Otherwise there are two to four lines: traffic and the applications line come
// first, while speed test and uptime appear only when there is data for them.
QString TfmAbout::StatisticsText()
{
    TFlowtallyDB &db = Database();
    quint64 total = 0, dataIn = 0, dataOut = 0;
    int days = 0;
    if (!db.GetTotals(total, dataIn, dataOut, days))
        return QString();
    QStringList lines;
    lines << FormatArgs(Translate("📈 Monitored %s of network traffic over %d days"),
                        {Formatter().FormatVolume(total), QString::number(days)});
    // With no application counted, the split into download and upload takes this line's place, so
    // the text doesn't claim "Tracked 0 applications".
    const int apps = db.GetProcessCount();
    if (apps >= 1)
        lines << FormatArgs(Translate("💻 Tracked %d applications"), {QString::number(apps)});
    else
        lines << FormatArgs(Translate("▼ Downloaded: %s  ▲ Uploaded: %s"),
                            {Formatter().FormatVolume(dataIn), Formatter().FormatVolume(dataOut)});
    quint64 maxIn = 0, maxOut = 0;
    if (db.GetSpeedTestMaxima(maxIn, maxOut))
        lines << FormatArgs(Translate("🚀 Best speed test: %s ▼ / %s ▲"),
                            {Formatter().FormatRate(maxIn), Formatter().FormatRate(maxOut)});
    const double uptime = db.GetUptimePercent();
    // A negative value means no uptime is known; zero is a real result and is shown.
    if (uptime >= 0)
        lines << FormatArgs(Translate("🌐 Average connection uptime: %.1f%%"),
                            {QLocale().toString(uptime, 'f', 1)});
    // The lines stand one empty-looking line apart.
    return lines.join(QStringLiteral("\n \n"));
}

// Must run before the dialog is shown, because showEvent derives the height from the text that is
// in the label by then.
void TfmAbout::FillStats()
{
    const QString text = StatisticsText();
    if (text.isEmpty()) {
        gbStats->hide();
        return;
    }
    gbStats->setTitle(Lang().Translate(QStringLiteral("Since installation, Flowtally has:")));
    // Has to match the separator used in StatisticsText. Otherwise the text would stay one piece
    // and only the first line's picture would be checked.
    const QString gap = QStringLiteral("\n \n");
    QStringList lines = text.split(gap);
    for (QString &line : lines)
        line = KeepUnitsTogether(WithDrawablePicture(line, lbStats->font()));
    lbStats->setText(lines.join(gap));
    gbStats->show();
}

// The click filter is installed whether or not there is a home page, so the address is checked
// here too.
void TfmAbout::lbVersionClick()
{
    const QString home = OutsideAddress(TOutsideAddress::HomePage);
    if (!home.isEmpty())
        OpenWithDesktop(home);
}

// Blocks until the dialog is closed. It has no owner, and a new one is built each time, so the
// statistics are read afresh.
void TfmAbout::ShowAbout()
{
    auto *form = new TfmAbout;
    form->FillStats();
    form->exec();
}

bool TfmAbout::eventFilter(QObject *Watched, QEvent *Event)
{
    if (Watched == imLogo && Event->type() == QEvent::Paint) {
        // The logo, centred both ways with its proportions kept.
        QPainter p(imLogo);
        SVGRenderer().PaintSvgResource(imLogo, p, QStringLiteral("MAIN_ICON"), false, THorzAlign::Center,
                                       TVertAlign::Center);
        // The event ends here, so the widget's own paint handler doesn't run after the logo is
        // drawn.
        return true;
    }
    // Acts on the release of the left button; other buttons and the press itself go on to the base
    // class.
    if (Watched == lbVersion && Event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent *>(Event)->button() == Qt::LeftButton) {
        RunGuarded([this] { lbVersionClick(); });
        return true;
    }
    return QDialog::eventFilter(Watched, Event);
}

} // namespace flowtally
