// The hot key field: what a key press stores and shows, clearing, keys that
// are no hot key, and the caret while focused.
#include "display/HotKey.h"

#include <QTest>
#include <gtest/gtest.h>

using namespace flowtally;

// Drives THotKey widgets with simulated keys and mouse clicks, then checks the stored shortcut,
// its text, the focus and the painted pixels. The first test runs a table of presses on a fresh
// widget per row. The other two need a shown form, because they depend on focus moving between two
// sibling fields.
TEST(HotKeyEdit, KeyPressesStoreTheCombinationWithTheDesktopsWording)
{
    struct Case
    {
        Qt::Key Key;
        Qt::KeyboardModifiers Modifiers;
        TShortCut Before;
        TShortCut After;
        const char *Text;
    };
    const TShortCut ctrlG = scCtrl | 0x47;
    // A row seeds Before, sends one key and expects After: G with no modifier on an empty field
    // gives scCtrl | 0x47, while Backspace alone turns that same value into 0.
    const Case cases[] = {
        {Qt::Key_G, Qt::NoModifier, 0, ctrlG, "Ctrl+G"}, // a key alone gets Ctrl
        {Qt::Key_G, Qt::ShiftModifier | Qt::AltModifier, 0, scShift | scAlt | 0x47, "Alt+Shift+G"},
        {Qt::Key_F7, Qt::ControlModifier | Qt::AltModifier, 0, scCtrl | scAlt | 0x76, "Ctrl+Alt+F7"},
        {Qt::Key_Backspace, Qt::NoModifier, ctrlG, 0, ""},
        {Qt::Key_Delete, Qt::NoModifier, ctrlG, 0, ""},
        {Qt::Key_Backspace, Qt::ControlModifier, 0, scCtrl | 0x08, "Ctrl+Backspace"},
        {Qt::Key_5, Qt::KeypadModifier | Qt::MetaModifier, 0, scMeta | 0x65, "Meta+Num+5"},
        // Modifiers alone, and keys the table does not know, keep the field.
        {Qt::Key_Control, Qt::ControlModifier, ctrlG, ctrlG, "Ctrl+G"},
        {Qt::Key_Shift, Qt::ShiftModifier, 0, 0, ""},
        {Qt::Key_Super_L, Qt::MetaModifier, ctrlG, ctrlG, "Ctrl+G"},
        {Qt::Key_Exclam, Qt::ShiftModifier, ctrlG, ctrlG, "Ctrl+G"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "key " << int(c.Key) << " modifiers " << int(c.Modifiers));
        THotKey edit;
        edit.HotKey = c.Before;
        QTest::keyClick(&edit, c.Key, c.Modifiers);
        EXPECT_EQ(edit.HotKey, c.After);
        EXPECT_EQ(ShortCutToText(edit.HotKey), QString::fromUtf8(c.Text));
    }
}

TEST(HotKeyEdit, TabMovesOnWithoutTouchingTheField)
{
    QWidget form;
    auto *edit = new THotKey(&form);
    auto *next = new THotKey(&form);
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    edit->setFocus();
    edit->HotKey = scCtrl | 0x47;
    QTest::keyClick(edit, Qt::Key_Tab);
    EXPECT_EQ(edit->HotKey, scCtrl | 0x47);
    // Qt's default tab order follows creation order, so next, created second under the same
    // parent, receives the focus.
    EXPECT_TRUE(next->hasFocus());
    EXPECT_EQ(next->HotKey, 0);
}

TEST(HotKeyEdit, CaretAndTextArePaintedOnlyAsTheFieldStands)
{
    QWidget form;
    auto *edit = new THotKey(&form);
    auto *other = new THotKey(&form);
    edit->setGeometry(0, 0, 200, 24);
    other->setGeometry(0, 30, 200, 24);
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    const QColor text = edit->palette().color(QPalette::Text);
    // Each call grabs the widget afresh, so the same probe works before and after the focus
    // change. Column 2 lies left of the text, and row 12 is mid-height of the 24-pixel field.
    auto caretColumn = [&] {
        const QImage image = edit->grab().toImage();
        return image.pixelColor(2, 12);
    };
    QTest::mouseClick(edit, Qt::LeftButton, {}, QPoint(50, 12));
    ASSERT_TRUE(edit->hasFocus());
    EXPECT_TRUE(edit->CaretVisible());
    EXPECT_EQ(caretColumn(), text);
    other->setFocus();
    EXPECT_FALSE(edit->CaretVisible());
    EXPECT_NE(caretColumn(), text);

    // The text starts at x = 5.
    edit->HotKey = scCtrl | 0x4D; // Ctrl+M: a C at the start
    // The focus is on other by now, so no caret at column 2 can be mistaken for the first ink of
    // the text.
    const QImage image = edit->grab().toImage();
    int firstInk = -1;
    // The inner break leaves only the row loop; the firstInk < 0 condition then ends the column
    // scan.
    for (int x = 1; x < 40 && firstInk < 0; ++x)
        for (int y = 2; y < 22; ++y)
            if (image.pixelColor(x, y) == text) {
                firstInk = x;
                break;
            }
    // If no pixel matches, firstInk stays -1 and fails here.
    EXPECT_GE(firstInk, 5);
    EXPECT_LE(firstInk, 7);
}
