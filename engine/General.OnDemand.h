#pragma once
// Libraries that only some features use (transfers, e-mail, SNMP, password
// hashing) are opened at their first use instead of at the program's start:
// a program that never sends a mail or asks a router has none of their
// pages, relocations or start-up allocations resident. The program calls
// their functions as declared in their own headers; the definitions it links
// (linux/General.OnDemand.Linux*.cpp) open the library once and pass each call on.
#include <atomic>
#include <mutex>

namespace flowtally {

class TOnDemandLibrary
{
public:
    // SoName: the name the library is opened by ("libcurl.so.4").
    explicit TOnDemandLibrary(const char *SoName) : m_soName(SoName) {}

    // The address of Name in the library, which is opened on the first call
    // and stays open. Throws Exception, naming the library or the symbol,
    // when either is missing (a later call tries again).
    void *Symbol(const char *Name);

    // Whether this program has opened the library (by any way, also as
    // another library's dependency).
    bool IsLoaded() const;

    const char *SoName() const { return m_soName; }

private:
    void *Open();

    const char *m_soName;
    std::mutex m_lock;
    std::atomic<void *> m_handle{nullptr};
};

// The libraries opened on demand.
TOnDemandLibrary &CurlLibrary();
TOnDemandLibrary &CryptoLibrary();
TOnDemandLibrary &SslLibrary();
TOnDemandLibrary &SnmpLibrary();

// The function Name of Library, typed as the declaration F names it
// (decltype(&::curl_easy_init)).
template <class F>
F OnDemandFunction(TOnDemandLibrary &Library, const char *Name)
{
    return reinterpret_cast<F>(Library.Symbol(Name));
}

} // namespace flowtally

// The definition of a library function that passes the call on: resolved on
// its first call, once.
#define FLOWTALLY_ON_DEMAND(Library, Name) \
    static const auto Real = ::flowtally::OnDemandFunction<decltype(&::Name)>(Library, #Name)
