// Dark mode: the palette, the colour helpers, the edge and glyph recipes,
// and offscreen renders of a form with every kind of control, light and
// then dark (switching is once per process, so one test does both).
#include "display/linux/Linux.DarkMode.h"
#include "DarkTestForm.h"
#include "engine/OSUtil.h"

#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QStyleFactory>
#include <QMenu>
#include <QPainter>
#include <QStyleOption>
#include <QStyleOptionMenuItem>
#include <QTest>
#include <gtest/gtest.h>

#include <memory>

using namespace flowtally;
using flowtally::test::DarkTestForm;

namespace {

QColor Grey(int v)
{
    return QColor(v, v, v);
}

int Luma(const QColor &c)
{
    return qRound(0.2126 * c.red() + 0.7152 * c.green() + 0.0722 * c.blue());
}

QImage Blank(int w, int h, const QColor &fill = QColor(1, 2, 3))
{
    QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
    image.fill(fill);
    return image;
}

// The colour of a pixel of a widget's render, in the form's coordinates.
QColor At(const QImage &image, const QWidget *form, const QWidget *child, QPoint local)
{
    const QPoint p = child->mapTo(form, local);
    return image.pixelColor(p);
}

// A pop-up menu's outer edge, at the middle of each side, against the
// ground of the menu just inside it and against Under (the list a context
// menu opens over): it must stand out from both.
void ExpectMenuFramed(const QColor &Under)
{
    QMenu menu;
    menu.addAction(QStringLiteral("First"));
    menu.addAction(QStringLiteral("Second"));
    menu.ensurePolished();
    menu.adjustSize();
    const QImage m = menu.grab().toImage();
    const int w = m.width(), h = m.height();
    const QPoint edges[] = {{0, h / 2}, {w - 1, h / 2}, {w / 2, 0}, {w / 2, h - 1}};
    const QColor ground = m.pixelColor(w - 4, 4);
    for (const QPoint &e : edges) {
        const QColor edge = m.pixelColor(e);
        EXPECT_GE(std::abs(Luma(edge) - Luma(ground)), 40) << "menu edge at " << e.x() << "," << e.y() << " "
                                                           << edge.name().toStdString() << " on its ground "
                                                           << ground.name().toStdString();
        EXPECT_GE(std::abs(Luma(edge) - Luma(Under)), 40) << "menu edge at " << e.x() << "," << e.y() << " "
                                                          << edge.name().toStdString() << " over "
                                                          << Under.name().toStdString();
    }
}

} // namespace

TEST(DarkMode, PaletteTableAndTheApplicationPaletteBuiltFromIt)
{
    const int expected[32][3] = {
        {53, 53, 53},   {53, 53, 53},   {42, 130, 218}, {53, 53, 53},    {42, 42, 42},    {42, 42, 42},
        {20, 20, 20},   {255, 255, 255}, {255, 255, 255}, {255, 255, 255}, {53, 53, 53},  {53, 53, 53},
        {53, 53, 53},   {42, 130, 218}, {255, 255, 255}, {53, 53, 53},    {35, 35, 35},    {160, 160, 160},
        {255, 255, 255}, {255, 255, 255}, {66, 66, 66},  {20, 20, 20},    {40, 40, 40},    {53, 53, 53},
        {255, 255, 255}, {0, 0, 0},      {66, 66, 66},   {-1, -1, -1},    {-1, -1, -1},    {42, 130, 218},
        {42, 42, 42},   {53, 53, 53}};
    for (int i = 0; i < 32; ++i) {
        if (expected[i][0] < 0)
            continue; // the caption gradients keep the desktop's colours
        EXPECT_EQ(DarkSysColor(i), QColor(expected[i][0], expected[i][1], expected[i][2])) << "entry " << i;
    }
    EXPECT_EQ(DarkSysColor(40), QColor(0, 0, 0));
    EXPECT_EQ(DarkSysColor(-1), QColor(0, 0, 0));

    const QPalette p = DarkQPalette();
    const struct
    {
        QPalette::ColorGroup Group;
        QPalette::ColorRole Role;
        int Entry;
    } roles[] = {
        {QPalette::Active, QPalette::Window, 15},         {QPalette::Active, QPalette::WindowText, 18},
        {QPalette::Active, QPalette::Base, 5},            {QPalette::Active, QPalette::Text, 8},
        {QPalette::Inactive, QPalette::Button, 15},       {QPalette::Active, QPalette::ButtonText, 18},
        {QPalette::Active, QPalette::Highlight, 13},      {QPalette::Active, QPalette::HighlightedText, 14},
        {QPalette::Active, QPalette::ToolTipBase, 24},    {QPalette::Active, QPalette::ToolTipText, 23},
        {QPalette::Disabled, QPalette::Text, 17},         {QPalette::Disabled, QPalette::ButtonText, 17},
        {QPalette::Disabled, QPalette::WindowText, 17},   {QPalette::Active, QPalette::Light, 20},
        {QPalette::Active, QPalette::Dark, 16},           {QPalette::Active, QPalette::Shadow, 21},
        {QPalette::Active, QPalette::Midlight, 22},       {QPalette::Active, QPalette::PlaceholderText, 17},
    };
    for (const auto &r : roles)
        EXPECT_EQ(p.color(r.Group, r.Role), DarkSysColor(r.Entry)) << "role " << r.Role << " group " << r.Group;
}

TEST(DarkMode, BrightenAndDimScaleTheValueAndCapTheChannels)
{
    struct Case
    {
        QColor In;
        int Percent;
        bool Dim;
        QColor Out;
    };
    const Case cases[] = {
        {Grey(53), 160, false, Grey(85)},  {Grey(53), 176, false, Grey(93)}, {Grey(53), 117, false, Grey(62)},
        {Grey(53), 200, false, Grey(106)}, {Grey(53), 140, true, Grey(38)},  {Grey(53), 116, true, Grey(46)},
        {Grey(53), 50, false, Grey(26)},   // below 100: dims by 10000 div 50
        {Grey(53), 50, true, Grey(106)},   // and the other way round
        {Grey(53), 0, false, Grey(53)},    {Grey(53), -20, true, Grey(53)},
        {Grey(200), 200, false, Grey(255)}, // capped
        {QColor(42, 130, 218), 120, false, QColor(50, 156, 255)},
    };
    for (const Case &c : cases) {
        const QColor out = c.Dim ? DimColor(c.In, c.Percent) : BrightenColor(c.In, c.Percent);
        EXPECT_EQ(out, c.Out) << c.In.name().toStdString() << (c.Dim ? " dim " : " brighten ") << c.Percent;
    }
}

TEST(DarkMode, EdgesDrawOneRingPerBitWithTheLineEndsLeftOut)
{
    struct Case
    {
        unsigned Edge;
        QColor TopLeft, BottomRight;
        int Rings;
    };
    const Case cases[] = {
        {EDGE_SUNKEN, Grey(35), Grey(66), 2},
        {EDGE_RAISED, Grey(66), Grey(35), 2},
        {BDR_SUNKENOUTER, Grey(35), Grey(66), 1},
        {BDR_RAISEDOUTER | BDR_SUNKENOUTER, Grey(66), Grey(35), 1}, // raised wins
    };
    const QColor background(1, 2, 3);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Edge);
        QImage image = Blank(10, 10, background);
        QRect rect(0, 0, 10, 10);
        {
            QPainter p(&image);
            DarkDrawEdge(p, rect, c.Edge, BF_RECT | BF_ADJUST);
        }
        for (int ring = 0; ring < c.Rings; ++ring) {
            const int lo = ring, hi = 9 - ring;
            EXPECT_EQ(image.pixelColor(lo + 3, lo), c.TopLeft);      // top
            EXPECT_EQ(image.pixelColor(lo, lo + 3), c.TopLeft);      // left
            EXPECT_EQ(image.pixelColor(hi, lo + 3), c.BottomRight);  // right
            EXPECT_EQ(image.pixelColor(lo + 3, hi), c.BottomRight);  // bottom
            EXPECT_EQ(image.pixelColor(hi, lo), c.BottomRight);      // the right line starts at the top
            EXPECT_EQ(image.pixelColor(lo, hi), c.BottomRight);      // the bottom line starts at the left
            EXPECT_EQ(image.pixelColor(hi, hi), background) << "corner left out";
        }
        EXPECT_EQ(image.pixelColor(c.Rings, c.Rings + 2), background);
        EXPECT_EQ(image.pixelColor(5, 5), background);
        EXPECT_EQ(rect, QRect(c.Rings, c.Rings, 10 - 2 * c.Rings, 10 - 2 * c.Rings));
    }
    QImage image = Blank(10, 10);
    QRect empty;
    QPainter p(&image);
    DarkDrawEdge(p, empty, EDGE_SUNKEN, BF_RECT | BF_ADJUST);
    EXPECT_TRUE(empty.isNull());
}

TEST(DarkMode, SpinArrowAndGlyphSizes)
{
    struct Arrow
    {
        QSize Half;
        bool Horizontal;
        QSize BaseDepth;
    };
    const Arrow arrows[] = {
        {{16, 11}, false, {7, 4}}, // a 16 x 22 up-down control
        {{11, 16}, true, {7, 4}},
        {{4, 4}, false, {5, 3}},   // the smallest arrow
        {{40, 10}, false, {9, 5}}, // flat: the depth limits the base
        {{30, 30}, false, {15, 8}},
    };
    for (const Arrow &a : arrows)
        EXPECT_EQ(UpDownArrowSize(a.Half, a.Horizontal), a.BaseDepth) << a.Half.width() << "x" << a.Half.height();

    const std::pair<QSize, int> glyphs[] = {{{22, 22}, 20}, {{15, 15}, 16}, {{32, 40}, 32},
                                            {{40, 27}, 24}, {{28, 28}, 28}, {{19, 100}, 16}};
    for (const auto &[box, size] : glyphs)
        EXPECT_EQ(DarkGlyphSize(box), size) << box.width() << "x" << box.height();
}

// A menu item that can be checked shows a box, empty while unchecked, so
// that the user sees it can be checked; plain items show none.
TEST(DarkMode, MenuItemsThatCanBeCheckedShowTheirBox)
{
    TDarkStyle style;
    // A combo box's list offers its items as checkable ones, the current one
    // checked; it shows no boxes.
    QComboBox combo;
    const struct
    {
        QStyleOptionMenuItem::CheckType Type;
        bool Checked, InCombo, Box;
    } cases[] = {
        {QStyleOptionMenuItem::NonExclusive, false, false, true},
        {QStyleOptionMenuItem::NonExclusive, true, false, true},
        {QStyleOptionMenuItem::NotCheckable, false, false, false},
        {QStyleOptionMenuItem::NonExclusive, false, true, false},
        {QStyleOptionMenuItem::NonExclusive, true, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << int(c.Type) << " checked " << c.Checked << " in combo "
                                        << c.InCombo);
        QImage drawn = Blank(200, 24);
        {
            QPainter p(&drawn);
            QStyleOptionMenuItem option;
            option.rect = QRect(0, 0, 200, 24);
            option.state = QStyle::State_Enabled;
            option.menuItemType = QStyleOptionMenuItem::Normal;
            option.checkType = c.Type;
            option.checked = c.Checked;
            // (A combo box's text starts within the gutter probed below.)
            option.text = c.InCombo ? QString() : QStringLiteral("Applications");
            style.drawControl(QStyle::CE_MenuItem, &option, &p, c.InCombo ? &combo : nullptr);
        }
        // The gutter left of the text: pixels clearly lighter than the
        // menu's ground.
        const int ground = Luma(drawn.pixelColor(199, 1));
        int lighter = 0;
        for (int y = 0; y < 24; ++y)
            for (int x = 0; x < 22; ++x)
                lighter += Luma(drawn.pixelColor(x, y)) > ground + 40;
        EXPECT_EQ(lighter > 20, c.Box) << lighter << " pixels lighter than the ground";
    }
}

TEST(DarkMode, CheckAndRadioGlyphsFollowTheState)
{
    TDarkStyle style;
    struct Case
    {
        QStyle::PrimitiveElement Element;
        QStyle::State State;
        const char *Glyph; // null: nothing drawn
        bool Gray;
    };
    using S = QStyle;
    const Case cases[] = {
        {S::PE_IndicatorCheckBox, S::State_Enabled | S::State_Off, "CHECK_OFF_", false},
        {S::PE_IndicatorCheckBox, S::State_Enabled | S::State_On, "CHECK_ON_", false},
        {S::PE_IndicatorCheckBox, S::State_Enabled | S::State_Off | S::State_Sunken, "CHECK_ON_", false},
        {S::PE_IndicatorCheckBox, S::State_Enabled | S::State_On | S::State_Sunken, "CHECK_OFF_", false},
        {S::PE_IndicatorCheckBox, S::State_On, "CHECK_ON_", true},
        {S::PE_IndicatorCheckBox, S::State_Enabled | S::State_NoChange, nullptr, false},
        {S::PE_IndicatorRadioButton, S::State_Enabled | S::State_Off | S::State_Sunken, "RADIO_OFF_", false},
        {S::PE_IndicatorRadioButton, S::State_Enabled | S::State_On, "RADIO_ON_", false},
        {S::PE_IndicatorRadioButton, S::State_Off, "RADIO_OFF_", true},
    };
    for (const QSize box : {QSize(22, 22), QSize(15, 15)}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << (c.Glyph ? c.Glyph : "none") << " state " << int(c.State) << " box "
                                            << box.width());
            QImage drawn = Blank(40, 40, Qt::transparent);
            {
                QPainter p(&drawn);
                QStyleOptionButton option;
                option.rect = QRect(QPoint(5, 5), box);
                option.state = c.State;
                style.drawPrimitive(c.Element, &option, &p);
            }
            QImage expected = Blank(40, 40, Qt::transparent);
            if (c.Glyph) {
                QImage glyph = DarkGlyph(QString::fromLatin1(c.Glyph), DarkGlyphSize(box));
                ASSERT_FALSE(glyph.isNull());
                if (c.Gray)
                    glyph = GrayGlyph(glyph);
                QPainter p(&expected);
                p.drawImage(5 + box.width() / 2 - glyph.width() / 2, 5 + box.height() / 2 - glyph.height() / 2, glyph);
            }
            EXPECT_EQ(drawn.convertToFormat(QImage::Format_ARGB32), expected.convertToFormat(QImage::Format_ARGB32));
        }
    }
    // The grey version keeps the shape (alpha) and loses the colour.
    const QImage on = DarkGlyph(QStringLiteral("CHECK_ON_"), 20);
    const QImage gray = GrayGlyph(on);
    int coloured = 0;
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 20; ++x) {
            const QColor a = on.pixelColor(x, y), b = gray.pixelColor(x, y);
            EXPECT_EQ(a.alpha(), b.alpha());
            EXPECT_TRUE(b.red() == b.green() && b.green() == b.blue());
            coloured += a.alpha() > 0 && a.red() != a.blue();
        }
    EXPECT_GT(coloured, 100);
}

// A titled group box: its frame's top line lies below the title in the
// dark style, where the light one puts it, at any font size (a tall font
// such as a Japanese one's included), so that the line never runs through
// the letters; an untitled box's frame starts at its top.
TEST(DarkMode, GroupBoxFrameStartsBelowItsTitle)
{
    std::unique_ptr<QStyle> light(QStyleFactory::create(QStringLiteral("Fusion")));
    TDarkStyle dark;
    // The first row, from the top, in which the box's right part differs
    // from the row above the box (the frame's top line there).
    const auto frameTop = [](QGroupBox &box) {
        const QImage image = box.grab().toImage();
        const int x = image.width() * 3 / 4;
        const QColor ground = image.pixelColor(x, 0);
        for (int y = 1; y < image.height(); ++y)
            if (image.pixelColor(x, y) != ground)
                return y;
        return -1;
    };
    for (const int pixels : {12, 20, 30}) {
        for (const bool checkable : {false, true}) {
            SCOPED_TRACE(testing::Message() << pixels << " px" << (checkable ? ", checkable" : ""));
            QFont font;
            font.setPixelSize(pixels);
            int tops[2] = {};
            QStyle *styles[2] = {light.get(), &dark};
            for (int i = 0; i < 2; ++i) {
                QGroupBox box(QStringLiteral("Ab"));
                box.setStyle(styles[i]);
                box.setFont(font);
                box.setCheckable(checkable);
                box.resize(240, 120);
                tops[i] = frameTop(box);
            }
            const int title = QFontMetrics(font).height();
            EXPECT_GE(tops[1], title) << "the frame runs through the title";
            EXPECT_NEAR(tops[1], tops[0], 2) << "light " << tops[0] << ", dark " << tops[1];
        }
    }
    QGroupBox untitled;
    untitled.setStyle(&dark);
    untitled.resize(240, 120);
    EXPECT_LE(frameTop(untitled), 2);
}

TEST(DarkMode, SwitchingOnTurnsEveryControlDark)
{
    // Light first.
    {
        DarkTestForm light(false);
        const QImage image = light.Form.grab().toImage();
        EXPECT_GT(Luma(image.pixelColor(5, 320)), 180);
        ExpectMenuFramed(light.List->palette().color(QPalette::Base));
    }

    TDarkMode dark(nullptr);
    ASSERT_TRUE(dark.IsDarkModeSupported());
    dark.Apply();
    ASSERT_TRUE(dark.Applied());
    const QStyle *style = QApplication::style();
    dark.Apply();
    EXPECT_EQ(QApplication::style(), style) << "a second Apply does nothing";

    // The program's own system colours follow.
    EXPECT_EQ(ResolveColor(clSystemColor | COLOR_WINDOW), RGBColor(42, 42, 42));
    EXPECT_EQ(ResolveColor(clSystemColor | 24), RGBColor(255, 255, 255));
    EXPECT_EQ(ResolveColor(clSystemColor | 4), RGBColor(42, 42, 42));
    EXPECT_EQ(ResolveColor(clSystemColor | 40), 0u);

    DarkTestForm f(false);
    QWidget *form = &f.Form;
    const QImage image = form->grab().toImage();
    auto at = [&](const QWidget *w, int x, int y) { return At(image, form, w, QPoint(x, y)); };

    EXPECT_EQ(image.pixelColor(5, 320), Grey(53)) << "form face";
    EXPECT_EQ(at(f.MenuBar, 300, 12), Grey(45)) << "menu bar";
    EXPECT_EQ(at(f.List, f.List->width() / 2, f.List->height() - 8), Grey(42)) << "list";
    EXPECT_EQ(at(f.Edit, f.Edit->width() / 2, f.Edit->height() / 2), Grey(42)) << "edit";
    EXPECT_EQ(at(f.Status, 100, 15), Grey(53)) << "status bar";
    EXPECT_EQ(at(f.Tool, f.Tool->width() / 2, f.Tool->height() / 2), Grey(77)) << "checked tool button";
    for (QWidget *w : {static_cast<QWidget *>(f.Button), static_cast<QWidget *>(f.Combo)}) {
        const int l = Luma(at(w, w->width() / 2, w->height() / 2));
        EXPECT_GE(l, 45) << w->metaObject()->className();
        EXPECT_LE(l, 80) << w->metaObject()->className();
    }

    // Group box: a frame in palette 20 on the face.
    {
        const int y = f.Group->height() / 2;
        QColor edge;
        for (int x = 0; x < 10 && !edge.isValid(); ++x)
            if (at(f.Group, x, y) != Grey(53))
                edge = at(f.Group, x, y);
        EXPECT_EQ(edge, Grey(66)) << "group box frame";
    }
    // Tabs: the selected one lighter, the others darker, the pane framed.
    {
        const QTabBar *bar = f.Tabs->tabBar();
        const QRect one = bar->tabRect(0), two = bar->tabRect(1);
        EXPECT_EQ(At(image, form, bar, one.center()), Grey(93)) << "selected tab";
        EXPECT_EQ(At(image, form, bar, two.center()), Grey(62)) << "other tab";
        EXPECT_EQ(At(image, form, bar, QPoint(two.center().x(), two.top())), Grey(85)) << "tab top edge";
    }
    // Progress bar groove: palette 16 edge around palette 15.
    EXPECT_EQ(at(f.Progress, f.Progress->width() - 1, 11), Grey(35)) << "progress edge";
    EXPECT_EQ(at(f.Progress, f.Progress->width() - 6, 11), Grey(53)) << "progress groove";
    // Header section: top line, bottom line and the two right lines.
    {
        const QHeaderView *header = f.Table->horizontalHeader();
        const int x = header->sectionViewportPosition(0);
        const int w = header->sectionSize(0), h = header->height();
        EXPECT_EQ(At(image, form, header->viewport(), QPoint(x + 5, 0)), Grey(87)) << "header top";
        EXPECT_EQ(At(image, form, header->viewport(), QPoint(x + 5, h - 1)), Grey(38)) << "header bottom";
        EXPECT_EQ(At(image, form, header->viewport(), QPoint(x + w - 1, h / 2)), Grey(55)) << "header right";
        EXPECT_EQ(At(image, form, header->viewport(), QPoint(x + w - 2, h / 2)), Grey(84)) << "header right 2";
    }
    // Spin box buttons: outer and inner rounded frames, face inside.
    {
        QStyleOptionSpinBox option;
        option.initFrom(f.Spin);
        option.rect = f.Spin->rect();
        option.subControls = QStyle::SC_All;
        option.buttonSymbols = QAbstractSpinBox::UpDownArrows;
        option.frame = true;
        const QRect up = f.Spin->style()->subControlRect(QStyle::CC_SpinBox, &option, QStyle::SC_SpinBoxUp, f.Spin);
        ASSERT_FALSE(up.isEmpty());
        EXPECT_EQ(at(f.Spin, up.center().x(), up.top()), QColor(38, 38, 38)) << "spin outer";
        EXPECT_EQ(at(f.Spin, up.center().x(), up.top() + 1), QColor(92, 92, 92)) << "spin inner";
        EXPECT_EQ(at(f.Spin, up.left() + 2, up.center().y()), Grey(53)) << "spin face";
    }
    // Slider channel: the face colour (palette 15) in a dark rim (palette
    // 16), right of the handle.
    {
        QStyleOptionSlider option;
        option.initFrom(f.Slider);
        option.orientation = Qt::Horizontal;
        option.minimum = f.Slider->minimum();
        option.maximum = f.Slider->maximum();
        option.sliderPosition = f.Slider->value();
        const QRect groove =
            f.Slider->style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderGroove, f.Slider);
        ASSERT_GT(groove.height(), 2);
        const int x = groove.right() - 10;
        EXPECT_EQ(at(f.Slider, x, groove.top()), Grey(35)) << "slider edge";
        EXPECT_EQ(at(f.Slider, x, groove.center().y()), Grey(53)) << "slider channel";
    }

    // Nothing light outside the check and radio glyphs (no captions here).
    {
        // The glyphs: check and radio pictures and the arrows, which are
        // drawn in the text colour.
        QRegion glyphs;
        for (QAbstractButton *b : {static_cast<QAbstractButton *>(f.Check), static_cast<QAbstractButton *>(f.Radio)})
            glyphs += QRect(b->mapTo(form, QPoint(0, 0)), b->size());
        QStyleOptionComboBox combo;
        combo.initFrom(f.Combo);
        combo.subControls = QStyle::SC_All;
        const QRect arrow =
            f.Combo->style()->subControlRect(QStyle::CC_ComboBox, &combo, QStyle::SC_ComboBoxArrow, f.Combo);
        glyphs += arrow.translated(f.Combo->mapTo(form, QPoint(0, 0)));
        QStyleOptionSpinBox spin;
        spin.initFrom(f.Spin);
        spin.subControls = QStyle::SC_All;
        spin.buttonSymbols = QAbstractSpinBox::UpDownArrows;
        spin.frame = true;
        for (QStyle::SubControl part : {QStyle::SC_SpinBoxUp, QStyle::SC_SpinBoxDown})
            glyphs += f.Spin->style()->subControlRect(QStyle::CC_SpinBox, &spin, part, f.Spin)
                          .translated(f.Spin->mapTo(form, QPoint(0, 0)));
        int light = 0;
        QPoint first;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (!glyphs.contains(QPoint(x, y)) && Luma(image.pixelColor(x, y)) > 170) {
                    if (!light++)
                        first = QPoint(x, y);
                }
        EXPECT_EQ(light, 0) << "first light pixel at " << first.x() << "," << first.y() << ": "
                            << image.pixelColor(first).name().toStdString();
    }

    // A tool button on its own (not raised on a tool bar) is framed like a
    // push button: its edge stands out from the face.
    {
        QToolButton browse(form);
        browse.setText(QString());
        browse.setGeometry(400, 300, 28, 24);
        const QImage b = browse.grab().toImage();
        const QColor edge = b.pixelColor(0, b.height() / 2), inside = b.pixelColor(b.width() / 2, b.height() / 2);
        EXPECT_GE(std::abs(Luma(edge) - Luma(Grey(53))), 10) << "tool button edge " << edge.name().toStdString();
        EXPECT_NE(edge, inside) << "tool button edge";
    }
    ExpectMenuFramed(Grey(42));

    // Menus: dark items, the hot one in the highlight colour, a grey separator.
    {
        QMenu menu;
        QAction *first = menu.addAction(QStringLiteral("First"));
        menu.addSeparator();
        QAction *checked = menu.addAction(QStringLiteral("Checked"));
        checked->setCheckable(true);
        checked->setChecked(true);
        menu.addMenu(QStringLiteral("More"))->addAction(QStringLiteral("Inner"));
        menu.setActiveAction(first);
        menu.ensurePolished();
        menu.adjustSize();
        const QImage m = menu.grab().toImage();
        const QRect hot = menu.actionGeometry(first);
        const QRect plain = menu.actionGeometry(checked);
        const QRect separator = menu.actionGeometry(menu.actions().at(1));
        EXPECT_EQ(m.pixelColor(hot.right() - 3, hot.top() + 2), QColor(42, 130, 218)) << "hot item";
        EXPECT_EQ(m.pixelColor(plain.right() - 3, plain.top() + 2), Grey(45)) << "item";
        EXPECT_EQ(m.pixelColor(separator.center().x(), separator.top() + separator.height() / 2), Grey(112))
            << "separator";
    }
}
