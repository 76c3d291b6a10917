#pragma once
// What the main window's tests share: the network services kept on loopback
// and a watch that answers and records every message box.
#include "engine/NetUtil.h"
#include "engine/OSUtil.h"
#include "tools/Core.PeerSync.h"
#include "tools/Core.SpeedTest.h"

#include <QApplication>
#include <QMessageBox>
#include <QStringList>
#include <QTimer>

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

} // namespace flowtally::test
