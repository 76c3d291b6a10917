// The end of the program while an e-mail send still runs, built with
// AddressSanitizer: a delivery that heeds no stop works on past the stop's
// wait, using the language table; the program ends without freeing it (or
// anything else the send uses) under it.
#include "engine/General.Cancel.h"
#include "engine/General.Email.h"
#include "engine/General.Lang.h"

#include <QCoreApplication>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

using namespace flowtally;

namespace {

// The program's end as main does it, with a send under way whose delivery
// keeps translating and never ends.
void EndWithAHangingSend()
{
    int Argc = 1;
    char Name[] = "email-stop";
    char *Argv[] = {Name, nullptr};
    bool Ended = true;
    {
        QCoreApplication App(Argc, Argv);
        std::atomic<bool> Started{false};
        EmailSender().Transport = [&Started](const TEmailSettings &, const TEmailMessage &, QString &Error) {
            TLanguageEx &Table = Lang();
            Started = true;
            for (;;)
                Error = Table.Translate(QStringLiteral("No way of sending e-mail is set up"));
            return false;
        };
        // What the completion would touch goes away with the program.
        auto *Owner = new int(0);
        TEmailMessage Message;
        Message.Subject = QStringLiteral("notification");
        SendAsync(TEmailSettings(), Message, [Owner](bool, const QString &) { ++*Owner; });
        const auto Deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!Started) {
            if (std::chrono::steady_clock::now() > Deadline)
                std::_Exit(2); // the send never began
            std::this_thread::yield();
        }
        StopAllTransfers();
        Ended = EmailSender().StopAsyncSends(300);
        delete Owner;
    }
    if (!Ended)
        LeaveWithoutCleanUp(0);
    // The units' clean-up (the language table among what it frees, the
    // database's closing and the rest take their time) and the static
    // destructors.
    FreeLang();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::exit(0);
}

TEST(EmailStop, ASendThatHangsPastTheStopsWaitEndsTheProgramWithoutACrash)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The sanitizer's report may not get to end the process first: no
    // report at all.
    EXPECT_EXIT(EndWithAHangingSend(), ::testing::ExitedWithCode(0),
                ::testing::Not(::testing::HasSubstr("AddressSanitizer")));
}

} // namespace
