#pragma once
// Global hot keys on X11: passive key grabs on the root windows, made on
// Qt's own X connection; the key presses come through a native event filter.
#include "display/GlobalHotKey.h"

#include <QAbstractNativeEventFilter>
#include <cstdint>
#include <vector>

struct xcb_connection_t;

namespace flowtally {

class TPlatformHotKeyGrabber : public THotKeyGrabber, public QAbstractNativeEventFilter
{
public:
    TPlatformHotKeyGrabber();
    ~TPlatformHotKeyGrabber() override;

    void RegisterShortCut() override;
    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result) override;

    // The combination is grabbed now.
    bool IsRegistered() const { return !m_grabs.empty(); }
    // The X key codes grabbed now (they follow the keyboard mapping).
    std::vector<std::uint8_t> GrabbedKeyCodes() const;

private:
    struct TGrab
    {
        std::uint32_t Root;
        std::uint8_t KeyCode;
        std::uint16_t Modifiers;
    };

    void Release();
    void Fail();

    xcb_connection_t *m_connection = nullptr; // Qt's; null when not supported
    std::vector<std::uint32_t> m_roots;
    std::vector<TGrab> m_grabs;
    std::uint16_t m_modifiers = 0;   // X modifier mask of the shortcut
    std::uint16_t m_ignoredMask = 0; // Caps Lock and Num Lock
    std::uint8_t m_xkbEventBase = 0; // 0: no XKB extension
};

} // namespace flowtally
