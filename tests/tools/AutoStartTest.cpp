// Start at logon: the autostart entry under a temporary XDG_CONFIG_HOME is
// created and removed at once, passes the desktop's validator, and quotes a
// program path as freedesktop.org's desktop entry rules ask.
#include "Readiness.h"
#include "tools/Core.AutoStart.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace flowtally;

namespace {

// The fixture points XDG_CONFIG_HOME at a fresh temporary directory for each test, so switching
// autostart on and off never touches the real user's entry, and puts the environment back
// afterwards. The tests replace ProgramPath with a fixed path, drive SetEnabled, and compare
// Enabled with the file on disk. The quoting cases call the static ExecLine directly and need no
// fixture.
class AutoStartTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_saved = qgetenv("XDG_CONFIG_HOME");
        // qgetenv gives an empty array both for an unset and for an empty variable, so this flag
        // is what lets TearDown tell them apart.
        m_had = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", Dir.path().toUtf8());
    }
    void TearDown() override
    {
        if (m_had)
            qputenv("XDG_CONFIG_HOME", m_saved);
        else
            qunsetenv("XDG_CONFIG_HOME");
    }
    QTemporaryDir Dir;

private:
    QByteArray m_saved;
    bool m_had = false;
};

} // namespace

TEST_F(AutoStartTest, TogglingCreatesAValidEntryAndRemovesIt)
{
    TAutoStart Start;
    Start.ProgramPath = [] { return QStringLiteral("/opt/My Apps/flowtally"); };
    const QString Entry = Dir.path() + QStringLiteral("/autostart/flowtally.desktop");
    EXPECT_EQ(TAutoStart::EntryFileName(), Entry);
    EXPECT_FALSE(Start.Enabled());

    Start.SetEnabled(true);
    ASSERT_TRUE(QFile::exists(Entry));
    EXPECT_TRUE(Start.Enabled());
    QFile File(Entry);
    ASSERT_TRUE(File.open(QIODevice::ReadOnly));
    const QString Text = QString::fromUtf8(File.readAll());
    // The newlines at both ends pin the whole line; the space in the path is what calls for the
    // quotes.
    EXPECT_TRUE(Text.contains(QStringLiteral("\nExec=\"/opt/My Apps/flowtally\" -auto\n"))) << Text.toStdString();

    const QString Validator = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
    ASSERT_FALSE(Validator.isEmpty()) << "desktop-file-validate (desktop-file-utils) is needed";
    QProcess P;
    P.start(Validator, {Entry});
    ASSERT_TRUE(P.waitForFinished(test::kReadyMs));
    const QByteArray Said = P.readAllStandardOutput();
    EXPECT_EQ(P.exitCode(), 0) << Said.toStdString();
    // The validator can print warnings and still exit with 0, so its output must be empty too.
    EXPECT_TRUE(Said.trimmed().isEmpty()) << Said.toStdString();

    Start.SetEnabled(false);
    EXPECT_FALSE(QFile::exists(Entry));
    EXPECT_FALSE(Start.Enabled());
    Start.SetEnabled(false); // nothing to remove: no error
}

TEST_F(AutoStartTest, AnEntryTheUserHidThroughTheDesktopReadsAsOff)
{
    TAutoStart Start;
    Start.ProgramPath = [] { return QStringLiteral("/usr/bin/flowtally"); };
    Start.SetEnabled(true);
    QFile File(TAutoStart::EntryFileName());
    // Appending keeps the written entry intact: the file still exists, yet Enabled must turn false
    // because of its content.
    ASSERT_TRUE(File.open(QIODevice::Append));
    File.write("Hidden=true\n");
    File.close();
    EXPECT_FALSE(Start.Enabled());
    Start.SetEnabled(true);
    EXPECT_TRUE(Start.Enabled()) << "switching on writes a fresh entry";
}

TEST(AutoStartExec, PathsAreQuotedAndEscaped)
{
    // Two layers of escaping add up: quoting turns $ into \$, and the desktop file's string rules
    // double that backslash, giving \\$. A single backslash thus becomes four. A percent sign is
    // doubled, as it starts a field code, but needs no quotes.
    const struct { const char *Path, *Exec; } Cases[] = {
        {"/usr/bin/flowtally", "/usr/bin/flowtally -auto"},
        {"/opt/My Apps/flowtally", "\"/opt/My Apps/flowtally\" -auto"},
        {"/opt/a$b/flowtally", "\"/opt/a\\\\$b/flowtally\" -auto"},
        {"/opt/say \"hi\"/ft", "\"/opt/say \\\\\"hi\\\\\"/ft\" -auto"},
        {"/opt/50%/ft", "/opt/50%%/ft -auto"},
        {"/opt/back\\slash/ft", "\"/opt/back\\\\\\\\slash/ft\" -auto"},
    };
    for (const auto &C : Cases)
        EXPECT_EQ(TAutoStart::ExecLine(QString::fromUtf8(C.Path)), QString::fromUtf8(C.Exec)) << C.Path;
    EXPECT_THROW(TAutoStart::ExecLine(QStringLiteral("/opt/new\nline")), EAutoStartError);
}
