#pragma once
// The About box: the logo, name, version and legal notice, the maker's home
// page where the build names one (opened by a click on the version text), a
// few lines of statistics over everything recorded since installation, and
// the country database's credit.
#include <QDialog>

class QGroupBox;
class QLabel;

namespace flowtally {

class TfmAbout : public QDialog
{
    Q_OBJECT
public:
    explicit TfmAbout(QWidget *Owner = nullptr);

    QWidget *pnLogoName;
    QWidget *imLogo;
    QLabel *lbVersion;
    QGroupBox *gbStats;
    QLabel *lbStats;
    // "IP geolocation by DB-IP", linked to its site.
    QLabel *lbGeoAttribution;

    // Creates the window, fills the statistics and shows it modally.
    static void ShowAbout();

    // The three lines of the version label.
    static QString VersionText();
    // The statistics text from the database; empty when nothing is stored.
    static QString StatisticsText();
    // Fills the statistics group, or hides it when there is nothing to show.
    void FillStats();
    // Opens the maker's home page (none when the build has none).
    void lbVersionClick();

protected:
    bool eventFilter(QObject *Watched, QEvent *Event) override;
    void showEvent(QShowEvent *Event) override;
};

} // namespace flowtally
