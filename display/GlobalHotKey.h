#pragma once
// Global hot keys. A shortcut is kept in its stored 16-bit form: the virtual
// key code in the low byte and the modifier flags above it. One table maps
// the key codes to X key symbols and Qt keys; the hot-key edit field uses the
// same table.
#include "engine/General.Exception.h"

#include <QKeySequence>
#include <QString>
#include <Qt>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace flowtally {

using TShortCut = std::uint16_t;

inline constexpr TShortCut scShift = 0x2000;
inline constexpr TShortCut scCtrl = 0x4000;
inline constexpr TShortCut scAlt = 0x8000;
inline constexpr TShortCut scMeta = 0x1000;
inline constexpr TShortCut scModifiers = scShift | scCtrl | scAlt | scMeta;

// One key that a shortcut can name.
struct TKeyMapping
{
    std::uint8_t VirtualKey; // low byte of a shortcut
    std::uint32_t KeySym;    // X key symbol
    int QtKey;               // Qt::Key
    bool Keypad;             // the Qt key comes with Qt::KeypadModifier
};

// Every key of the table, ordered by virtual key code.
std::span<const TKeyMapping> KeyMappings();
// The entry of a virtual key code; null when the code names no key here.
const TKeyMapping *FindKeyByVirtualKey(std::uint8_t virtualKey);
// Virtual key code of an X key symbol or a Qt key (with or without
// Qt::KeypadModifier); 0 when the table has none.
std::uint8_t VirtualKeyFromKeySym(std::uint32_t keySym);
std::uint8_t VirtualKeyFromQtKey(int qtKey, Qt::KeyboardModifiers modifiers = Qt::NoModifier);

// The modifier flags of a shortcut as Qt modifiers, and back.
Qt::KeyboardModifiers ShortCutModifiers(TShortCut shortCut);
TShortCut ModifierFlags(Qt::KeyboardModifiers modifiers);

// Shortcut <-> Qt key sequence; an unknown key gives an empty sequence or 0.
QKeySequence ShortCutToKeySequence(TShortCut shortCut);
TShortCut KeySequenceToShortCut(const QKeySequence &sequence);
// The shortcut as the desktop writes it ("Ctrl+Alt+G"); empty when unknown.
QString ShortCutToText(TShortCut shortCut);

// A hot-key registration that failed for another reason than a key taken
// by another program.
class EHotKeyError : public Exception
{
public:
    using Exception::Exception;
};

class THotKeyGrabber
{
public:
    using TEvent = std::function<void(THotKeyGrabber *sender)>;

    virtual ~THotKeyGrabber() = default;

    TShortCut ShortCut = 0;
    // Fired on the GUI thread when the key combination is pressed, from
    // inside Qt's event dispatch: the handler must not throw.
    TEvent OnHotKey;
    std::uint16_t Key = 0;
    // Shift, Alt, Ctrl and Meta as Qt modifier flags.
    Qt::KeyboardModifiers Shift;
    // Fired when the combination is taken by another program (or by
    // another grabber of this one); other failures raise EHotKeyError.
    TEvent OnRegisterFailed;

    // Stores the shortcut and registers it; 0 releases the hot key.
    void SetShortCut(TShortCut shortCut);
    // Releases the current registration and registers Key with Shift.
    virtual void RegisterShortCut() = 0;
    // Global hot keys can be registered in this session.
    static bool IsSupported();

    void DoHotKey();
};

std::unique_ptr<THotKeyGrabber> CreateHotKeyGrabber();

} // namespace flowtally
