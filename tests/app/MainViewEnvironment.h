#pragma once
// What the main window's tests share: the network services kept on loopback
// and a watch that answers and records every message box.
#include "app/GUI.MainView.h"
#include "engine/Core.Adapters.h"
#include "engine/Core.NetSelection.h"
#include "engine/Core.Settings.h"
#include "engine/Core.Uptime.h"
#include "engine/General.Lang.h"
#include "engine/NetUtil.h"
#include "engine/OSUtil.h"
#include "engine/TempDatabase.h"
#include "tools/Core.PeerSync.h"
#include "tools/Core.SpeedTest.Auto.h"
#include "tools/Core.SpeedTest.h"

#include <QApplication>
#include <QMessageBox>
#include <QStringList>
#include <QTimer>
#include <gtest/gtest.h>

#include <memory>

namespace flowtally::test {

// The speed test points at a closed loopback port, and peer sync stays on
// loopback with no adapters to announce on.
inline void KeepServicesOnLoopback()
{
    TSpeedTestService Dead;
    Dead.BaseUrl = QStringLiteral("https://127.0.0.1:9");
    StrToIP(QStringLiteral("127.0.0.1"), Dead.PingTarget);
    SetSpeedTestService(Dead);
    TPeerEnvironment Peers = TPeerEnvironment::Default();
    Peers.IfList = [] { return std::make_unique<TIfList>(); };
    Peers.BindAddress = QStringLiteral("127.0.0.1");
    Peers.Port = 0;
    PeerSync().SetEnvironment(Peers);
}

// A timer that answers every message box that comes up and adds its text
// to Errors; the caller deletes it.
inline QTimer *WatchMessageBoxes(QStringList &Errors)
{
    auto *Watch = new QTimer(qApp);
    QObject::connect(Watch, &QTimer::timeout, Watch, [&Errors] {
        if (auto *Box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            Errors << Box->text();
            Box->accept();
        }
    });
    Watch->start(10);
    return Watch;
}

// A main window over one wired adapter in English, not the primary instance,
// whose forms are translated as they are first shown, as in the program.
// Every window still open is closed after the test.
class TranslatedViewTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Db = std::make_unique<TempDatabase>();
        FreeAdapters();
        FreeSettings();
        FreeNetSelection();
        TempDatabase::Exec(QStringLiteral("INSERT INTO ADAPTER (NAME, KIND, DESC) VALUES ('eth0', 0, 'Wired')"));
        Uptime().Hooks.Resolvers = {};
        Uptime().Hooks.IsPrimary = [] { return false; };
        KeepServicesOnLoopback();
        Lang().SetLanguage(QStringLiteral("English"));
        View = std::make_unique<TfmMainView>();
        View->BuildLanguageMenu();
        qApp->installEventFilter(View.get());
    }
    void TearDown() override
    {
        Lang().SetLanguage(QStringLiteral("English"));
        qApp->removeEventFilter(View.get());
        for (QWidget *W : QApplication::topLevelWidgets())
            if (W->isVisible())
                W->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        View.reset();
        FreeAutoSpeedTest();
        FreeAdapters();
        FreeSettings();
        FreeNetSelection();
        Db.reset();
    }

    std::unique_ptr<TempDatabase> Db;
    std::unique_ptr<TfmMainView> View;
};

} // namespace flowtally::test
