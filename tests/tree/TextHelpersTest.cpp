// Shortening and wrapping texts, rectangles and the hint window.
#include "TreeTestSupport.h"

#include <QApplication>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QToolTip>

using namespace flowtally;
using namespace flowtally::testing;

namespace {

// Every character (code point) is 10 pixels wide; combining marks take no room.
class FixedMeasurer : public TTextMeasurer
{
public:
    int TextWidth(const QString &text) const override
    {
        int width = 0;
        for (const uint c : text.toUcs4())
            width += QChar::category(char32_t(c)) == QChar::Mark_NonSpacing ? 0 : 10;
        return width;
    }
    int LineHeight() const override { return 12; }
};

} // namespace

TEST(TextHelpers, ShortenString)
{
    const FixedMeasurer dc;
    struct Case { QString text; int width; int ellipsis; QString expected; };
    const Case cases[] = {
        {"", 100, 0, ""},
        {"abc", 0, 0, ""},
        {"abcdefghij", 29, 0, ""},       // narrower than the ellipsis
        {"abcdefghij", 30, 30, ""},      // the ellipsis does not fit below the width
        {"abcdefghij", 31, 0, "..."},    // the ellipsis but no character
        {"abcdefghij", 90, 0, "abcdef..."},
        {"abcdefghij", 99, 0, "abcdef..."},
        {"abcdefghij", 110, 0, "abcdefgh..."},
        {"abcd", 50, 5, "abc..."}, // the full text is never probed
    };
    for (const Case &c : cases)
        EXPECT_EQ(ShortenString(dc, c.text, c.width, c.ellipsis), c.expected) << c.text.toStdString() << " " << c.width;
}

TEST(TextHelpers, ShortenNeverSplitsCharacters)
{
    const FixedMeasurer dc;
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80");
    EXPECT_EQ(ShortenString(dc, emoji, 55, 0), QString::fromUtf8("\xF0\x9F\x98\x80\xF0\x9F\x98\x80...")) ;
    const QString combining = QString::fromUtf8("e\xCC\x81" "e\xCC\x81" "e\xCC\x81" "e\xCC\x81");
    const QString shortened = ShortenString(dc, combining, 55, 0);
    EXPECT_EQ(shortened, QString::fromUtf8("e\xCC\x81" "e\xCC\x81") + "...");
}

TEST(TextHelpers, WrapString)
{
    const FixedMeasurer dc;
    struct Case { QString text; int width; bool rtl; QString expected; };
    const Case cases[] = {
        {"", 50, false, ""},
        {"a b", 15, false, "a\r\nb"},
        {"a b", 30, false, "a b"},
        {"one two three", 70, false, "one two\r\nthree"},
        {"abcdefgh", 30, false, "abc\r\ndef\r\ngh"},
        {"abcdefgh", 5, false, "ab\r\ncd\r\nef\r\ngh"}, // never below two characters
        {"x", 5, false, "x"},
        {"one two three", 70, true, "three\r\none two"},
        {"abcdefgh", 30, true, "fgh\r\ncde\r\nab"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(WrapString(dc, c.text, TBTRect{0, 0, c.width, 100}, c.rtl, 0), c.expected)
            << c.text.toStdString() << " " << c.width << " " << c.rtl;
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80");
    EXPECT_EQ(WrapString(dc, emoji, TBTRect{0, 0, 25, 100}, false, 0),
              QString::fromUtf8("\xF0\x9F\x98\x80\xF0\x9F\x98\x80\r\n\xF0\x9F\x98\x80"));
}

TEST(TextHelpers, TextSizeOrderRectAndSort)
{
    const FixedMeasurer dc;
    TBTRect r{5, 7, 0, 0};
    GetTextSize(dc, "ab\r\nabcd", r, 0);
    EXPECT_EQ(r, (TBTRect{5, 7, 45, 31}));
    EXPECT_EQ(OrderRect(TBTRect{10, 20, 0, 5}), (TBTRect{0, 5, 10, 20}));

    std::vector<TBranchlyNode> storage(5);
    std::vector<PBranchlyNode> nodes = {&storage[3], &storage[0], &storage[4], &storage[1], &storage[2]};
    QuickSort(nodes, 0, 4);
    EXPECT_TRUE(std::is_sorted(nodes.begin(), nodes.end(), std::less<PBranchlyNode>()));
    QuickSort(nodes, 3, 1); // empty range: nothing happens
}

TEST(TextHelpers, HintWindowKeepsDataUntilHidden)
{
    auto tree = MakeTree();
    PBranchlyNode node = tree->AddChild(nullptr);
    std::unique_ptr<TBranchlyTreeHintWindow> window(tree->GetHintWindowClass());
    window->setParent(nullptr, Qt::ToolTip);
    TBTHintData data;
    data.Tree = tree.get();
    data.Node = node;
    data.HintKind = hkOwnerDraw;
    data.HintRect = TBTRect{0, 0, 40, 20};
    EXPECT_EQ(window->CalcHintRect(200, "text", nullptr), TBTRect{});
    EXPECT_EQ(window->CalcHintRect(200, "text", &data), data.HintRect);
    data.HintKind = hkText;
    const TBTRect text = window->CalcHintRect(200, "some hint", &data);
    EXPECT_GT(text.Width(), 0);
    EXPECT_EQ(window->HintData().Node, node);
    window->show();
    window->hide();
    EXPECT_EQ(window->HintData().Node, nullptr);
    EXPECT_EQ(window->HintData().Tree, nullptr);
}

// A node's tooltip takes the font its row is painted in: the tree's, as the
// string tree's paint-text event changes it for that node and column; other
// hints take the application's hint font.
TEST(TextHelpers, NodeTooltipTakesTheFontOfItsRow)
{
    auto tree = MakeTree<TCustomBranchlyStringTree>();
    QFont treeFont = tree->font();
    treeFont.setPointSize(13);
    tree->setFont(treeFont);
    PBranchlyNode plain = tree->AddChild(nullptr);
    PBranchlyNode bold = tree->AddChild(nullptr);
    tree->OnPaintText = [bold](TBaseBranchlyTree *, QPainter &canvas, PBranchlyNode node, TColumnIndex column,
                               TBSTTextType type) {
        if (node == bold && column == 1 && type == ttNormal) {
            QFont font = canvas.font();
            font.setBold(true);
            canvas.setFont(font);
        }
    };
    std::unique_ptr<TBranchlyTreeHintWindow> window(tree->GetHintWindowClass());
    window->setParent(nullptr, Qt::ToolTip);
    const struct
    {
        PBranchlyNode Node;
        TColumnIndex Column;
        TBTHintMode Mode;
        bool Bold;
    } cases[] = {
        {bold, 1, hmTooltip, true},
        {bold, 0, hmTooltip, false},
        {plain, 1, hmTooltip, false},
        {bold, 1, hmHint, false},
    };
    for (const auto &c : cases) {
        tree->SetHintMode(c.Mode);
        TBTHintData data;
        data.Tree = tree.get();
        data.Node = c.Node;
        data.Column = c.Column;
        window->CalcHintRect(200, "hint", &data);
        QFont expected = c.Mode == hmTooltip ? treeFont : QToolTip::font();
        expected.setBold(c.Bold || (c.Mode != hmTooltip && expected.bold()));
        EXPECT_EQ(window->font(), expected) << c.Column << " " << (c.Node == bold);
    }
}

// The cached text measure agrees with Qt's shaping within a pixel on the texts
// the lists show, in several fonts and densities, measured in turns so that
// each font's cache is used after the others'.
TEST(TextHelpers, MeasureTextWidthMatchesShaping)
{
    const char *const texts[] = {
        // As the connection and usage lists show them.
        "firefox", "systemd-resolved", "NetworkManager", "thunderbird", "TCP", "UDP",
        "192.168.0.255:50000", "10.6.255.252:443", "99999 kB", "1,234.5 MB/s",
        // Kerning pairs and ligatures.
        "AVATAR WAVE Te To Yo LT P. F, \"A\"", "office affine fjord ffl",
        "Ångström — “quoted” … 12 € ±5%", "Ελληνικά Άλφα", "Кириллица ЖЩЫ", "x", " ", "",
        // Shaped as before: combining marks, right-to-left, controls, other scripts.
        "e\u0301te\u0301", "שלום", "مرحبا بالعالم", "a\tb", "日本語のテキスト",
        "ok \U0001F44D", "abc\u200Fdef", "ะ\u0E31",
    };
    const QFont base = QApplication::font();
    QFont bold = base;
    bold.setBold(true);
    QFont italic = base;
    italic.setItalic(true);
    QFont big = base;
    big.setPointSizeF(base.pointSizeF() * 2.5);
    QFont spaced = base;
    spaced.setLetterSpacing(QFont::AbsoluteSpacing, 1.5);
    // The same font resolved for a device of twice the density compares
    // equal to it but measures twice as wide.
    QImage dense(1, 1, QImage::Format_ARGB32_Premultiplied);
    dense.setDotsPerMeterX(7559);
    dense.setDotsPerMeterY(7559);
    QPainter painter(&dense);
    painter.setFont(base);
    const QFont fonts[] = {base, bold, italic, big, spaced, painter.font()};
    for (int round = 0; round < 2; ++round)
        for (const char *utf8 : texts)
            for (const QFont &font : fonts) {
                const QString text = QString::fromUtf8(utf8);
                const int expected = QFontMetrics(font).horizontalAdvance(text);
                EXPECT_NEAR(MeasureTextWidth(font, text), expected, 1)
                    << utf8 << " in " << font.toString().toStdString();
            }
    EXPECT_GT(QFontMetrics(painter.font()).horizontalAdvance(QStringLiteral("NetworkManager")),
              QFontMetrics(base).horizontalAdvance(QStringLiteral("NetworkManager")) * 3 / 2);
}
