#include "display/linux/GlobalHotKey.Linux.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>

#include <X11/keysym.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <algorithm>
#include <cstdlib>

namespace flowtally {

namespace {

// The grabbers of this process that hold a registration: X lets a client
// grab its own combination twice, so a second grabber asking for a taken
// combination is turned away here.
std::vector<TPlatformHotKeyGrabber *> g_registered;

// The kinds of XKB event (second byte) that announce a new key mapping.
constexpr std::uint8_t kXkbNewKeyboardNotify = 0;
constexpr std::uint8_t kXkbMapNotify = 1;

struct TXModifier
{
    Qt::KeyboardModifier Modifier;
    std::uint16_t Mask;
};

// Alt is Mod1 and Meta the Super key's Mod4, as the common layouts set them.
constexpr TXModifier kXModifiers[] = {
    {Qt::ShiftModifier, XCB_MOD_MASK_SHIFT},
    {Qt::ControlModifier, XCB_MOD_MASK_CONTROL},
    {Qt::AltModifier, XCB_MOD_MASK_1},
    {Qt::MetaModifier, XCB_MOD_MASK_4},
};

xcb_connection_t *QtConnection()
{
    if (!qGuiApp)
        return nullptr;
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

// The modifier bit that Num Lock sets (0 when the keyboard has none).
std::uint16_t NumLockMask(xcb_connection_t *connection, xcb_key_symbols_t *symbols)
{
    xcb_keycode_t *numLock = xcb_key_symbols_get_keycode(symbols, XK_Num_Lock);
    if (!numLock)
        return 0;
    std::uint16_t mask = 0;
    xcb_get_modifier_mapping_reply_t *reply =
        xcb_get_modifier_mapping_reply(connection, xcb_get_modifier_mapping(connection), nullptr);
    if (reply) {
        const xcb_keycode_t *codes = xcb_get_modifier_mapping_keycodes(reply);
        const int perModifier = reply->keycodes_per_modifier;
        for (int modifier = 0; modifier < 8 && !mask; ++modifier)
            for (int i = 0; i < perModifier && !mask; ++i)
                for (const xcb_keycode_t *k = numLock; *k != XCB_NO_SYMBOL; ++k)
                    if (codes[modifier * perModifier + i] == *k)
                        mask = std::uint16_t(1u << modifier);
        std::free(reply);
    }
    std::free(numLock);
    return mask;
}

} // namespace

bool THotKeyGrabber::IsSupported()
{
    // Under Wayland an X client sees only the keys meant for its own windows.
    if (!qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
        || qEnvironmentVariable("XDG_SESSION_TYPE").compare(QLatin1String("wayland"), Qt::CaseInsensitive) == 0)
        return false;
    if (!qGuiApp || QGuiApplication::platformName() != QLatin1String("xcb"))
        return false;
    return QtConnection() != nullptr;
}

std::unique_ptr<THotKeyGrabber> CreateHotKeyGrabber()
{
    return std::make_unique<TPlatformHotKeyGrabber>();
}

TPlatformHotKeyGrabber::TPlatformHotKeyGrabber()
{
    if (!IsSupported())
        return;
    m_connection = QtConnection();
    for (auto it = xcb_setup_roots_iterator(xcb_get_setup(m_connection)); it.rem; xcb_screen_next(&it))
        m_roots.push_back(it.data->root);
    // Keyboard mapping changes come as XKB events to an XKB client like Qt.
    const QByteArray xkb("XKEYBOARD");
    if (xcb_query_extension_reply_t *reply = xcb_query_extension_reply(
            m_connection, xcb_query_extension(m_connection, std::uint16_t(xkb.size()), xkb.constData()), nullptr)) {
        if (reply->present)
            m_xkbEventBase = reply->first_event;
        std::free(reply);
    }
    QCoreApplication::instance()->installNativeEventFilter(this);
}

TPlatformHotKeyGrabber::~TPlatformHotKeyGrabber()
{
    Release();
    if (m_connection && QCoreApplication::instance())
        QCoreApplication::instance()->removeNativeEventFilter(this);
}

void TPlatformHotKeyGrabber::Release()
{
    // Qt's connection closes with the application object; the server then
    // drops the grabs itself.
    if (!m_grabs.empty() && QtConnection() == m_connection) {
        for (const TGrab &grab : m_grabs)
            xcb_ungrab_key(m_connection, grab.KeyCode, grab.Root, grab.Modifiers);
        xcb_flush(m_connection);
    }
    m_grabs.clear();
    g_registered.erase(std::remove(g_registered.begin(), g_registered.end(), this), g_registered.end());
}

std::vector<std::uint8_t> TPlatformHotKeyGrabber::GrabbedKeyCodes() const
{
    std::vector<std::uint8_t> codes;
    for (const TGrab &grab : m_grabs)
        if (std::find(codes.begin(), codes.end(), grab.KeyCode) == codes.end())
            codes.push_back(grab.KeyCode);
    return codes;
}

void TPlatformHotKeyGrabber::Fail()
{
    if (OnRegisterFailed)
        OnRegisterFailed(this);
}

void TPlatformHotKeyGrabber::RegisterShortCut()
{
    Release();
    if (Key == 0 || !m_connection)
        return;
    const TKeyMapping *key = FindKeyByVirtualKey(std::uint8_t(Key & 0xFF));
    if (!key)
        throw EHotKeyError(QStringLiteral("Cannot register the hot key %1: the key code %2 names no key")
                               .arg(QStringLiteral("0x%1").arg(ShortCut, 4, 16, QLatin1Char('0')))
                               .arg(Key & 0xFF));

    xcb_key_symbols_t *symbols = xcb_key_symbols_alloc(m_connection);
    if (!symbols)
        throw EHotKeyError(QStringLiteral("Cannot read the keyboard mapping"));
    std::vector<xcb_keycode_t> keyCodes;
    if (xcb_keycode_t *codes = xcb_key_symbols_get_keycode(symbols, key->KeySym)) {
        for (const xcb_keycode_t *k = codes; *k != XCB_NO_SYMBOL; ++k)
            if (std::find(keyCodes.begin(), keyCodes.end(), *k) == keyCodes.end())
                keyCodes.push_back(*k);
        std::free(codes);
    }
    const std::uint16_t numLock = NumLockMask(m_connection, symbols);
    xcb_key_symbols_free(symbols);
    if (keyCodes.empty())
        throw EHotKeyError(
            QStringLiteral("Cannot register the hot key %1: this keyboard has no such key").arg(ShortCutToText(ShortCut)));

    m_modifiers = 0;
    for (const TXModifier &m : kXModifiers)
        if (Shift & m.Modifier)
            m_modifiers |= m.Mask;
    m_ignoredMask = XCB_MOD_MASK_LOCK | numLock;

    // Every combination of Caps Lock and Num Lock on top of the shortcut.
    std::vector<std::uint16_t> variants{0, XCB_MOD_MASK_LOCK};
    if (numLock && !(m_modifiers & numLock)) {
        variants.push_back(numLock);
        variants.push_back(std::uint16_t(numLock | XCB_MOD_MASK_LOCK));
    }
    std::vector<TGrab> wanted;
    for (std::uint32_t root : m_roots)
        for (xcb_keycode_t code : keyCodes)
            for (std::uint16_t extra : variants)
                wanted.push_back({root, code, std::uint16_t(m_modifiers | extra)});

    for (const TPlatformHotKeyGrabber *other : g_registered)
        for (const TGrab &a : other->m_grabs)
            for (const TGrab &b : wanted)
                if (a.Root == b.Root && a.KeyCode == b.KeyCode && a.Modifiers == b.Modifiers)
                    return Fail();

    std::vector<xcb_void_cookie_t> cookies;
    cookies.reserve(wanted.size());
    for (const TGrab &grab : wanted)
        cookies.push_back(xcb_grab_key_checked(m_connection, 0, grab.Root, grab.Modifiers, grab.KeyCode,
                                               XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    bool taken = false;
    int otherError = 0;
    for (size_t i = 0; i < cookies.size(); ++i) {
        if (xcb_generic_error_t *error = xcb_request_check(m_connection, cookies[i])) {
            if (error->error_code == XCB_ACCESS)
                taken = true;
            else
                otherError = error->error_code;
            std::free(error);
        } else {
            m_grabs.push_back(wanted[i]);
        }
    }
    if (taken || otherError) {
        Release();
        if (taken)
            return Fail();
        throw EHotKeyError(QStringLiteral("Cannot register the hot key %1 (X error %2)")
                               .arg(ShortCutToText(ShortCut))
                               .arg(otherError));
    }
    g_registered.push_back(this);
}

bool TPlatformHotKeyGrabber::nativeEventFilter(const QByteArray &eventType, void *message, qintptr *)
{
    if (m_grabs.empty() || eventType != "xcb_generic_event_t")
        return false;
    const auto *event = static_cast<const xcb_generic_event_t *>(message);
    const std::uint8_t type = event->response_type & 0x7F;
    // A new keyboard mapping may move the key: grab it again (Qt sees the
    // event as well).
    const bool xkbMapChange = m_xkbEventBase != 0 && type == m_xkbEventBase
                              && (event->pad0 == kXkbNewKeyboardNotify || event->pad0 == kXkbMapNotify);
    if (xkbMapChange || (type == XCB_MAPPING_NOTIFY
                         && reinterpret_cast<const xcb_mapping_notify_event_t *>(event)->request
                                != XCB_MAPPING_POINTER)) {
        try {
            RegisterShortCut();
        } catch (const Exception &) {
            // The new keyboard has no such key: the hot key stays
            // unregistered until the next registration says why.
        }
        return false;
    }
    if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE)
        return false;
    const auto *key = reinterpret_cast<const xcb_key_press_event_t *>(event);
    const std::uint16_t state = key->state & 0xFF & ~m_ignoredMask;
    const bool ours = state == m_modifiers
                      && std::any_of(m_grabs.begin(), m_grabs.end(), [key](const TGrab &grab) {
                             return grab.Root == key->event && grab.KeyCode == key->detail;
                         });
    if (!ours)
        return false;
    // The handler may free this grabber: nothing of it is touched after.
    if (type == XCB_KEY_PRESS)
        DoHotKey();
    return true;
}

} // namespace flowtally
