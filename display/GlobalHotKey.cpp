/*
 * Translates hot keys between a 16-bit shortcut, X key symbols and Qt keys with modifiers. Key
 * conversions draw on one constant table and modifier conversions on a second, smaller one, each
 * used in both directions. A shortcut's low byte is looked up as the key while its high bits
 * become Qt modifiers; on the way back, a key without an entry makes the whole result 0.
 * THotKeyGrabber splits a shortcut into Key and Shift and leaves the registration itself to its
 * subclass.
 */
#include "display/GlobalHotKey.h"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include <algorithm>

namespace flowtally {

namespace {

// KEY makes an entry for the main keyboard, PAD one for the keypad. The two differ only in the
// Keypad flag, which tells apart entries that share a Qt key, such as Key_5 at 0x35 and 0x65.
#define KEY(vk, sym, qt) TKeyMapping{vk, sym, Qt::qt, false}
#define PAD(vk, sym, qt) TKeyMapping{vk, sym, Qt::qt, true}

// Ordered by virtual key code. Letters use the lower-case symbol, which is
// the first one on the key; the punctuation keys are those of a US layout.
constexpr TKeyMapping kKeyTable[] = {
    KEY(0x08, XK_BackSpace, Key_Backspace),
    KEY(0x09, XK_Tab, Key_Tab),
    KEY(0x0C, XK_Clear, Key_Clear),
    KEY(0x0D, XK_Return, Key_Return),
    KEY(0x13, XK_Pause, Key_Pause),
    KEY(0x14, XK_Caps_Lock, Key_CapsLock),
    KEY(0x1B, XK_Escape, Key_Escape),
    KEY(0x20, XK_space, Key_Space),
    KEY(0x21, XK_Prior, Key_PageUp),
    KEY(0x22, XK_Next, Key_PageDown),
    KEY(0x23, XK_End, Key_End),
    KEY(0x24, XK_Home, Key_Home),
    KEY(0x25, XK_Left, Key_Left),
    KEY(0x26, XK_Up, Key_Up),
    KEY(0x27, XK_Right, Key_Right),
    KEY(0x28, XK_Down, Key_Down),
    KEY(0x29, XK_Select, Key_Select),
    KEY(0x2B, XK_Execute, Key_Execute),
    KEY(0x2C, XK_Print, Key_Print),
    KEY(0x2D, XK_Insert, Key_Insert),
    KEY(0x2E, XK_Delete, Key_Delete),
    KEY(0x2F, XK_Help, Key_Help),
    KEY(0x30, XK_0, Key_0), KEY(0x31, XK_1, Key_1), KEY(0x32, XK_2, Key_2), KEY(0x33, XK_3, Key_3),
    KEY(0x34, XK_4, Key_4), KEY(0x35, XK_5, Key_5), KEY(0x36, XK_6, Key_6), KEY(0x37, XK_7, Key_7),
    KEY(0x38, XK_8, Key_8), KEY(0x39, XK_9, Key_9),
    KEY(0x41, XK_a, Key_A), KEY(0x42, XK_b, Key_B), KEY(0x43, XK_c, Key_C), KEY(0x44, XK_d, Key_D),
    KEY(0x45, XK_e, Key_E), KEY(0x46, XK_f, Key_F), KEY(0x47, XK_g, Key_G), KEY(0x48, XK_h, Key_H),
    KEY(0x49, XK_i, Key_I), KEY(0x4A, XK_j, Key_J), KEY(0x4B, XK_k, Key_K), KEY(0x4C, XK_l, Key_L),
    KEY(0x4D, XK_m, Key_M), KEY(0x4E, XK_n, Key_N), KEY(0x4F, XK_o, Key_O), KEY(0x50, XK_p, Key_P),
    KEY(0x51, XK_q, Key_Q), KEY(0x52, XK_r, Key_R), KEY(0x53, XK_s, Key_S), KEY(0x54, XK_t, Key_T),
    KEY(0x55, XK_u, Key_U), KEY(0x56, XK_v, Key_V), KEY(0x57, XK_w, Key_W), KEY(0x58, XK_x, Key_X),
    KEY(0x59, XK_y, Key_Y), KEY(0x5A, XK_z, Key_Z),
    KEY(0x5B, XK_Super_L, Key_Super_L),
    KEY(0x5C, XK_Super_R, Key_Super_R),
    KEY(0x5D, XK_Menu, Key_Menu),
    KEY(0x5F, XF86XK_Sleep, Key_Sleep),
    PAD(0x60, XK_KP_0, Key_0), PAD(0x61, XK_KP_1, Key_1), PAD(0x62, XK_KP_2, Key_2),
    PAD(0x63, XK_KP_3, Key_3), PAD(0x64, XK_KP_4, Key_4), PAD(0x65, XK_KP_5, Key_5),
    PAD(0x66, XK_KP_6, Key_6), PAD(0x67, XK_KP_7, Key_7), PAD(0x68, XK_KP_8, Key_8),
    PAD(0x69, XK_KP_9, Key_9),
    PAD(0x6A, XK_KP_Multiply, Key_Asterisk),
    PAD(0x6B, XK_KP_Add, Key_Plus),
    PAD(0x6C, XK_KP_Separator, Key_Comma),
    PAD(0x6D, XK_KP_Subtract, Key_Minus),
    PAD(0x6E, XK_KP_Decimal, Key_Period),
    PAD(0x6F, XK_KP_Divide, Key_Slash),
    KEY(0x70, XK_F1, Key_F1), KEY(0x71, XK_F2, Key_F2), KEY(0x72, XK_F3, Key_F3),
    KEY(0x73, XK_F4, Key_F4), KEY(0x74, XK_F5, Key_F5), KEY(0x75, XK_F6, Key_F6),
    KEY(0x76, XK_F7, Key_F7), KEY(0x77, XK_F8, Key_F8), KEY(0x78, XK_F9, Key_F9),
    KEY(0x79, XK_F10, Key_F10), KEY(0x7A, XK_F11, Key_F11), KEY(0x7B, XK_F12, Key_F12),
    KEY(0x7C, XK_F13, Key_F13), KEY(0x7D, XK_F14, Key_F14), KEY(0x7E, XK_F15, Key_F15),
    KEY(0x7F, XK_F16, Key_F16), KEY(0x80, XK_F17, Key_F17), KEY(0x81, XK_F18, Key_F18),
    KEY(0x82, XK_F19, Key_F19), KEY(0x83, XK_F20, Key_F20), KEY(0x84, XK_F21, Key_F21),
    KEY(0x85, XK_F22, Key_F22), KEY(0x86, XK_F23, Key_F23), KEY(0x87, XK_F24, Key_F24),
    KEY(0x90, XK_Num_Lock, Key_NumLock),
    KEY(0x91, XK_Scroll_Lock, Key_ScrollLock),
    KEY(0xA6, XF86XK_Back, Key_Back),
    KEY(0xA7, XF86XK_Forward, Key_Forward),
    KEY(0xA8, XF86XK_Refresh, Key_Refresh),
    KEY(0xA9, XF86XK_Stop, Key_Stop),
    KEY(0xAA, XF86XK_Search, Key_Search),
    KEY(0xAB, XF86XK_Favorites, Key_Favorites),
    KEY(0xAC, XF86XK_HomePage, Key_HomePage),
    KEY(0xAD, XF86XK_AudioMute, Key_VolumeMute),
    KEY(0xAE, XF86XK_AudioLowerVolume, Key_VolumeDown),
    KEY(0xAF, XF86XK_AudioRaiseVolume, Key_VolumeUp),
    KEY(0xB0, XF86XK_AudioNext, Key_MediaNext),
    KEY(0xB1, XF86XK_AudioPrev, Key_MediaPrevious),
    KEY(0xB2, XF86XK_AudioStop, Key_MediaStop),
    KEY(0xB3, XF86XK_AudioPlay, Key_MediaTogglePlayPause),
    KEY(0xB4, XF86XK_Mail, Key_LaunchMail),
    KEY(0xB5, XF86XK_AudioMedia, Key_LaunchMedia),
    KEY(0xB6, XF86XK_Launch0, Key_Launch0),
    KEY(0xB7, XF86XK_Launch1, Key_Launch1),
    KEY(0xBA, XK_semicolon, Key_Semicolon),
    KEY(0xBB, XK_equal, Key_Equal),
    KEY(0xBC, XK_comma, Key_Comma),
    KEY(0xBD, XK_minus, Key_Minus),
    KEY(0xBE, XK_period, Key_Period),
    KEY(0xBF, XK_slash, Key_Slash),
    KEY(0xC0, XK_grave, Key_QuoteLeft),
    KEY(0xDB, XK_bracketleft, Key_BracketLeft),
    KEY(0xDC, XK_backslash, Key_Backslash),
    KEY(0xDD, XK_bracketright, Key_BracketRight),
    KEY(0xDE, XK_apostrophe, Key_Apostrophe),
    KEY(0xE2, XK_less, Key_Less),
};

#undef KEY
#undef PAD

// Pairs one shortcut bit with its Qt modifier.
struct TModifierFlag
{
    TShortCut Flag;
    Qt::KeyboardModifier Modifier;
};

// Both modifier conversions loop over this table, so a modifier added here works in both
// directions. A flag must stay above the low byte, which holds the key code.
constexpr TModifierFlag kModifierFlags[] = {
    {scShift, Qt::ShiftModifier},
    {scCtrl, Qt::ControlModifier},
    {scAlt, Qt::AltModifier},
    {scMeta, Qt::MetaModifier},
};

} // namespace

// Only the flag bits are tested, so the key code may stay in the argument: 0xC047 gives Ctrl
// (0x4000) and Alt (0x8000), and its 0x47 is ignored.
Qt::KeyboardModifiers ShortCutModifiers(TShortCut shortCut)
{
    Qt::KeyboardModifiers result;
    for (const TModifierFlag &m : kModifierFlags)
        if (shortCut & m.Flag)
            result |= m.Modifier;
    return result;
}

// Qt modifiers without a table entry, such as KeypadModifier, are dropped.
TShortCut ModifierFlags(Qt::KeyboardModifiers modifiers)
{
    TShortCut result = 0;
    for (const TModifierFlag &m : kModifierFlags)
        if (modifiers & m.Modifier)
            result |= m.Flag;
    return result;
}

std::span<const TKeyMapping> KeyMappings()
{
    // The table has static storage, so the span stays valid for the whole run of the program.
    return kKeyTable;
}

const TKeyMapping *FindKeyByVirtualKey(std::uint8_t virtualKey)
{
    // The binary search relies on the table being sorted by VirtualKey with each code present
    // once. A new entry has to go in at its place, or codes near it may no longer be found.
    const auto it = std::lower_bound(std::begin(kKeyTable), std::end(kKeyTable), virtualKey,
                                     [](const TKeyMapping &m, std::uint8_t vk) { return m.VirtualKey < vk; });
    // lower_bound stops at the first entry not below the code, which for a gap is the next key:
    // 0x0A lands on the entry for 0x0C. The equality test turns that into null.
    return it != std::end(kKeyTable) && it->VirtualKey == virtualKey ? &*it : nullptr;
}

std::uint8_t VirtualKeyFromKeySym(std::uint32_t keySym)
{
    // The upper-case letters are the second symbol of the letter keys.
    if (keySym >= XK_A && keySym <= XK_Z)
        keySym += XK_a - XK_A;
    // A linear search, as the table is not ordered by key symbol. For example XK_G is first
    // changed to XK_g, which then gives 0x47.
    for (const TKeyMapping &m : kKeyTable)
        if (m.KeySym == keySym)
            return m.VirtualKey;
    // 0 can stand for "no key" because no table entry has that code.
    return 0;
}

// Looks for an entry that matches both the Qt key and the keypad state, and falls back on the
// first one that matches the Qt key alone. Key_5 with KeypadModifier passes over 0x35 and returns
// 0x65; without the modifier it returns 0x35 at once.
std::uint8_t VirtualKeyFromQtKey(int qtKey, Qt::KeyboardModifiers modifiers)
{
    const bool keypad = modifiers.testFlag(Qt::KeypadModifier);
    const TKeyMapping *plain = nullptr;
    for (const TKeyMapping &m : kKeyTable) {
        if (m.QtKey != qtKey)
            continue;
        if (m.Keypad == keypad)
            return m.VirtualKey;
        // Remembered only while the search for an exact match goes on. Key_Home with
        // KeypadModifier has no keypad entry and so ends as 0x24. It works the other way too:
        // Key_Plus without the modifier gives 0x6B, its only entry.
        if (!plain)
            plain = &m;
    }
    // A keypad key with no keypad entry (Enter) is the main key.
    return plain ? plain->VirtualKey : 0;
}

QKeySequence ShortCutToKeySequence(TShortCut shortCut)
{
    // Only the low byte names the key; without the mask the modifier bits would spoil the lookup.
    const TKeyMapping *key = FindKeyByVirtualKey(std::uint8_t(shortCut & 0xFF));
    if (!key)
        return {};
    Qt::KeyboardModifiers modifiers = ShortCutModifiers(shortCut);
    // Without this, keypad 5 (0x65) would become the plain 5 and come back from
    // KeySequenceToShortCut as 0x35.
    if (key->Keypad)
        modifiers |= Qt::KeypadModifier;
    return QKeySequence(QKeyCombination(modifiers, Qt::Key(key->QtKey)));
}

TShortCut KeySequenceToShortCut(const QKeySequence &sequence)
{
    // A shortcut has room for one key, so an empty sequence and one of several strokes are both
    // refused.
    if (sequence.count() != 1)
        return 0;
    const QKeyCombination combination = sequence[0];
    const std::uint8_t vk = VirtualKeyFromQtKey(combination.key(), combination.keyboardModifiers());
    if (vk == 0)
        return 0;
    // The code fills the low byte and the flags start at 0x1000, so the two cannot overlap:
    // Ctrl+Alt+G is 0x47 | 0x4000 | 0x8000 = 0xC047.
    return TShortCut(vk | ModifierFlags(combination.keyboardModifiers()));
}

// An unknown key passes through as an empty sequence and so yields an empty text, which THotKey
// uses to turn down a key.
QString ShortCutToText(TShortCut shortCut)
{
    return ShortCutToKeySequence(shortCut).toString(QKeySequence::NativeText);
}

void THotKeyGrabber::SetShortCut(TShortCut shortCut)
{
    ShortCut = shortCut;
    Key = shortCut & 0xFF;
    Shift = ShortCutModifiers(shortCut);
    // Has to come last, since the subclass registers from Key and Shift. It is called for 0 as
    // well, with Key 0 and no modifiers, so that the old hot key is released. If it throws, the
    // fields already hold the new shortcut.
    RegisterShortCut();
}

void THotKeyGrabber::DoHotKey()
{
    // Calling an empty std::function would throw, so a grabber without a handler does nothing.
    if (OnHotKey)
        OnHotKey(this);
}

} // namespace flowtally
