// Application icons from desktop entries, the image list's caching, the web
// search address and the file manager call.
#include "display/GUI.ProcessIcon.h"
#include "display/GUI.ProcessLookup.h"
#include "display/GUI.ProcessProperties.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>
#include <QUrl>
#include <QUrlQuery>
#include <QWidget>

#include <QWindow>
#include <gtest/gtest.h>

using namespace flowtally;

namespace {

// Checks how pictures are found and cached for processes, and what the lookup and properties
// windows do with a process. The icon test writes desktop entries into a temporary folder, points
// the XDG variables at it and invalidates the shared entry list before and after, so that the list
// is read from the right place. The lookup test swaps the file manager and the opener for
// recording lambdas, and the properties tests show real windows and inspect their rows and
// placement.
void Write(const QString &Name, const QByteArray &Text)
{
    QDir().mkpath(QFileInfo(Name).absolutePath());
    QFile F(Name);
    ASSERT_TRUE(F.open(QIODevice::WriteOnly | QIODevice::Truncate));
    F.write(Text);
}

// An image list that counts how often it renders a key.
class CountingList : public TDynamicImageList
{
public:
    using TDynamicImageList::TDynamicImageList;
    QStringList Loaded;
    bool LoadImage(const QString &Name, QImage &Image) override
    {
        Loaded << Name;
        // Names beginning with "bad" stand for pictures that cannot be loaded; the call is
        // recorded first, so failed attempts count as well.
        if (Name.startsWith(QLatin1String("bad")))
            return false;
        Image = QImage(Width(), Height(), QImage::Format_ARGB32_Premultiplied);
        Image.fill(Qt::red);
        return true;
    }
};

} // namespace

TEST(DynamicImageList, EachKeyRenderedOnce)
{
    QObject Owner;
    CountingList List(&Owner);
    EXPECT_EQ(List.Size(), TDynamicImageList::SmallIconSize());
    const int A = List.GetImageIndex("app");
    EXPECT_EQ(List.GetImageIndex("app"), A);
    const int B = List.GetImageIndex("App"); // another key
    EXPECT_NE(B, A);
    // A failure is remembered like a success: "bad" is asked for twice but appears once in Loaded.
    EXPECT_EQ(List.GetImageIndex("bad"), -1);
    EXPECT_EQ(List.GetImageIndex("bad"), -1);
    EXPECT_EQ(List.Loaded, (QStringList{"app", "App", "bad"}));
    // Two pictures are held, for "app" and "App"; the failed key takes no place in the list.
    EXPECT_EQ(List.Count(), 2);
}

TEST(ProcessIcon, IconsComeFromDesktopEntries)
{
    QTemporaryDir Dir;
    const QString Bin = Dir.filePath("bin");
    QImage Icon(16, 16, QImage::Format_ARGB32);
    Icon.fill(qRgb(0, 200, 0));
    ASSERT_TRUE(Icon.save(Dir.filePath("green.png")));
    Write(Bin + "/foo", "#!/bin/true\n");
    Write(Bin + "/tool.py", "print()\n");
    QFile::setPermissions(Bin + "/foo", QFile::permissions(Bin + "/foo") | QFileDevice::ExeOwner);
    Write(Dir.filePath("share/applications/foo.desktop"),
          ("[Desktop Entry]\nType=Application\nName=Foo, the app\nExec=" + Bin + "/foo --bar %U\nIcon=" +
           Dir.filePath("green.png") + "\n").toUtf8());
    // A script run by an interpreter names the interpreter first.
    Write(Dir.filePath("share/applications/tool.desktop"),
          ("[Desktop Entry]\nType=Application\nName=Tool\nExec=python3 " + Bin + "/tool.py\nIcon=" +
           Dir.filePath("green.png") + "\n").toUtf8());
    // The variables belong to the whole process, so their values are kept for the tests that run
    // later.
    const QByteArray Saved = qgetenv("XDG_DATA_DIRS"), SavedHome = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_DIRS", Dir.filePath("share").toUtf8());
    // This folder does not exist, so entries installed for the user running the test cannot take
    // part.
    qputenv("XDG_DATA_HOME", Dir.filePath("nothing").toUtf8());
    // Entries read under the old variables would still answer lookups without this.
    DesktopEntries().Invalidate();

    QWidget Owner;
    TProcessIconCache Cache(&Owner);
    EXPECT_EQ(Cache.Count(), 1); // the service picture
    const int Foo = Cache.GetImageIndex(Bin + "/foo");
    // The service picture holds index 0, so the first icon found gets 1.
    EXPECT_EQ(Foo, 1);
    // The icon may be scaled to the cache's size, so the middle pixel is compared, away from the
    // edges. Its green value is the 200 the file was filled with.
    const QImage Shown = Cache.Icon(Foo).pixmap(Cache.Size()).toImage();
    EXPECT_EQ(QColor(Shown.pixel(Shown.width() / 2, Shown.height() / 2)).green(), 200);
    ASSERT_NE(DesktopEntries().Find(Bin + "/foo"), nullptr);
    EXPECT_EQ(DesktopEntries().Find(Bin + "/foo")->Name, QStringLiteral("Foo, the app"));
    // The tool entry's Exec starts with python3 but is meant for the script; the interpreter must
    // not take the script's icon, so it gets the service picture.
    EXPECT_EQ(Cache.GetImageIndex("/usr/bin/python3"), 0);
    EXPECT_EQ(Cache.GetImageIndex(Bin + "/missing"), 0);
    EXPECT_EQ(Cache.GetImageIndex(QString()), 0);
    // The misses, the empty path among them, share index 0 and add nothing, which leaves the
    // service picture and foo's icon.
    EXPECT_EQ(Cache.Count(), 2);

    // qgetenv gives an empty array for a variable that is not set, so an empty value is restored
    // by unsetting it.
    if (Saved.isEmpty()) qunsetenv("XDG_DATA_DIRS"); else qputenv("XDG_DATA_DIRS", Saved);
    if (SavedHome.isEmpty()) qunsetenv("XDG_DATA_HOME"); else qputenv("XDG_DATA_HOME", SavedHome);
    DesktopEntries().Invalidate();
}

TEST(ProcessLookup, SearchAddressAndFileLocation)
{
    const QUrl Url(TProcessLookup::SearchAddress(QStringLiteral("Foo & Bar #1")));
    EXPECT_EQ(Url.path(), QStringLiteral("/search"));
    // Unescaped, "&" would end the value and "#" would start the fragment. Decoding the query must
    // give the whole name back.
    EXPECT_EQ(QUrlQuery(Url).queryItemValue("q", QUrl::FullyDecoded), QStringLiteral("Foo & Bar #1"));

    TProcessLookup Lookup;
    QStringList Shown, Opened;
    bool Answers = true;
    Lookup.ShowItems = [&](const QString &U) { Shown << U; return Answers; };
    Lookup.Open = [&](const QString &T) { Opened << T; };
    Lookup.OpenFileLocation("/opt/my app/run me");
    // The file manager gets the address of the file itself, with spaces as %20, so that it can
    // select the file.
    EXPECT_EQ(Shown, QStringList{"file:///opt/my%20app/run%20me"});
    EXPECT_TRUE(Opened.isEmpty());
    Answers = false;
    Lookup.OpenFileLocation("/opt/my app/run me");
    // When the file manager does not answer, the containing folder is opened instead, as a plain
    // path without escapes.
    EXPECT_EQ(Opened, QStringList{"/opt/my app"});
}

// Opened from a window that stays on top of the others (the graph window),
// the window stays on top too, or it would open under its owner; it is the
// owner's own window (a transient of it) either way.
TEST(ProcessProperties, OpensAboveTheWindowItCameFrom)
{
    for (bool onTop : {true, false}) {
        QWidget owner(nullptr, onTop ? Qt::Tool | Qt::WindowStaysOnTopHint : Qt::Window);
        owner.show();
        auto *W = new TfmProcessProperties(&owner);
        // The test reads the window and deletes it itself at the end of the loop, so closing must
        // not do so first.
        W->setAttribute(Qt::WA_DeleteOnClose, false);
        W->AddProperty("Process ID", "28676");
        W->show();
        EXPECT_EQ(W->windowFlags().testFlag(Qt::WindowStaysOnTopHint), onTop);
        // The native window exists once the widget has been shown; the transient parent can be
        // read only from there.
        ASSERT_NE(W->windowHandle(), nullptr);
        EXPECT_EQ(W->windowHandle()->transientParent(), owner.windowHandle()) << onTop;
        // Names and values both in view, side by side.
        QCoreApplication::processEvents();
        // The layout is read after the pending events have run, since showing a window posts
        // resizes that set the column widths.
        TBranchlyTreeColumns &columns = W->stProperties->GetHeader().Columns();
        int nameLeft = 0, nameRight = 0, valueLeft = 0, valueRight = 0;
        columns[0]->GetAbsoluteBounds(nameLeft, nameRight);
        columns[1]->GetAbsoluteBounds(valueLeft, valueRight);
        EXPECT_EQ(W->stProperties->GetOffsetX(), 0);
        EXPECT_GT(nameRight - nameLeft, W->stProperties->fontMetrics().horizontalAdvance("Process ID"));
        // The value column begins exactly where the name column ends, and its right edge below
        // must stay within the viewport, so no scrolling is needed to read it.
        EXPECT_EQ(valueLeft, nameRight);
        EXPECT_LE(valueRight, W->stProperties->viewport()->width());
        EXPECT_GT(valueRight - valueLeft, W->stProperties->fontMetrics().horizontalAdvance("28676"));
        delete W;
    }
}

TEST(ProcessProperties, RowsAndClose)
{
    auto *W = new TfmProcessProperties(nullptr);
    W->AddProperty("Process ID", "42");
    W->AddFileProperties(QCoreApplication::applicationFilePath());
    // Copied rows end in CRLF and their cells are separated by tabs, so the first section is the
    // first row.
    EXPECT_EQ(W->stProperties->CopyRowsText(false).section("\r\n", 0, 0), QStringLiteral("Process ID\t42"));
    EXPECT_TRUE(W->stProperties->CopyRowsText(false).contains(QCoreApplication::applicationFilePath()));
    // Turns null when the window is destroyed, which lets the test see the deletion without
    // touching freed memory.
    QPointer<TfmProcessProperties> Guard(W);
    W->show();
    W->close();
    // close() merely posts the deletion; without an event loop it has to be delivered here.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(Guard.isNull());
}
