/*
 * Opens shared libraries at first use and looks up their functions by name. Symbol goes through
 * Open, which stores the handle for later calls; either throws when it fails. One function-local
 * static per library gives all callers the same object.
 */
#include "engine/General.OnDemand.h"

#include "engine/General.Exception.h"

#include <QString>

#include <dlfcn.h>

namespace flowtally {

void *TOnDemandLibrary::Open()
{
    if (void *handle = m_handle.load(std::memory_order_acquire))
        return handle;
    std::lock_guard guard(m_lock);
    // Another thread may have opened the library while this one waited for the lock.
    if (void *handle = m_handle.load(std::memory_order_relaxed))
        return handle;
    // RTLD_LOCAL keeps the library's names out of the global scope; RTLD_NOW makes unresolved
    // functions fail here rather than at a later call.
    void *handle = ::dlopen(m_soName, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char *why = ::dlerror();
        throw Exception(QStringLiteral("The library %1 could not be loaded: %2")
                            .arg(QString::fromLatin1(m_soName), QString::fromLocal8Bit(why ? why : "not found")));
    }
    m_handle.store(handle, std::memory_order_release);
    return handle;
}

void *TOnDemandLibrary::Symbol(const char *Name)
{
    void *handle = Open();
    ::dlerror();
    void *address = ::dlsym(handle, Name);
    if (!address)
        throw Exception(QStringLiteral("The library %1 has no %2: a different version is installed than the one "
                                       "this program was built for")
                            .arg(QString::fromLatin1(m_soName), QString::fromLatin1(Name)));
    return address;
}

bool TOnDemandLibrary::IsLoaded() const
{
    // RTLD_NOLOAD never loads anything, but a hit adds a reference, which is dropped again below.
    // A library loaded by other code counts too.
    void *handle = ::dlopen(m_soName, RTLD_NOW | RTLD_NOLOAD);
    if (!handle)
        return false;
    ::dlclose(handle);
    return true;
}

TOnDemandLibrary &CurlLibrary()
{
    static TOnDemandLibrary library(FLOWTALLY_CURL_SONAME);
    return library;
}

TOnDemandLibrary &CryptoLibrary()
{
    static TOnDemandLibrary library(FLOWTALLY_CRYPTO_SONAME);
    return library;
}

TOnDemandLibrary &SslLibrary()
{
    static TOnDemandLibrary library(FLOWTALLY_SSL_SONAME);
    return library;
}

TOnDemandLibrary &SnmpLibrary()
{
    static TOnDemandLibrary library(FLOWTALLY_SNMP_SONAME);
    return library;
}

} // namespace flowtally
