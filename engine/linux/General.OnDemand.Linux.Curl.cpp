// The libcurl functions the program calls, passed on to the library opened
// at the first transfer.
#include "engine/General.OnDemand.h"

#include <curl/curl.h>

#include <cstdarg>

using flowtally::CurlLibrary;

extern "C" {

// Global setup belongs before the first handle and before other threads use libcurl, as older
// libcurl versions do not guard it against concurrent calls.
CURLcode curl_global_init(long Flags)
{
    FLOWTALLY_ON_DEMAND(CurlLibrary(), curl_global_init);
    return Real(Flags);
}

// Null means no handle could be made. Each handle obtained here is given back through
// curl_easy_cleanup.
CURL *curl_easy_init()
{
    FLOWTALLY_ON_DEMAND(CurlLibrary(), curl_easy_init);
    return Real();
}

// The option's number tells the type of its one value, as libcurl reads it.
CURLcode(curl_easy_setopt)(CURL *Handle, CURLoption Option, ...)
{
    // The parentheses around the function's name keep a macro of the same name in curl.h from
    // expanding there.
    FLOWTALLY_ON_DEMAND(CurlLibrary(), curl_easy_setopt);
    // C has no way to hand "..." on to another variadic function, so the one value is taken out
    // with its exact type and passed again.
    va_list values;
    va_start(values, Option);
    CURLcode result;
    // The tests must stay in ascending order, as each one checks only the upper end of its range.
    // CURLOPT_URL is 10002: not below 10000, but below 20000, so it is read as a data pointer.
    // CURLOPT_WRITEFUNCTION, 20011, falls through to the function pointer.
    if (Option < CURLOPTTYPE_OBJECTPOINT)
        result = Real(Handle, Option, va_arg(values, long));
    else if (Option < CURLOPTTYPE_FUNCTIONPOINT)
        result = Real(Handle, Option, va_arg(values, void *));
    else if (Option < CURLOPTTYPE_OFF_T)
        result = Real(Handle, Option, va_arg(values, void (*)()));
    else if (Option < CURLOPTTYPE_BLOB)
        result = Real(Handle, Option, va_arg(values, curl_off_t));
    else
        result = Real(Handle, Option, va_arg(values, void *));
    va_end(values);
    return result;
}

// Every piece of information is written through the one pointer given.
CURLcode(curl_easy_getinfo)(CURL *Handle, CURLINFO Info, ...)
{
    FLOWTALLY_ON_DEMAND(CurlLibrary(), curl_easy_getinfo);
    va_list values;
    va_start(values, Info);
    // Callers pass pointers to different types (long, double, char *); on Linux they share one
    // representation, so reading void * fits them all.
    void *to = va_arg(values, void *);
    va_end(values);
    return Real(Handle, Info, to);
}

// Blocks the calling thread until the transfer has ended; the multi functions below are the way to
// run several at once.
CURLcode curl_easy_perform(CURL *Handle)
{
    FLOWTALLY_ON_DEMAND(CurlLibrary(), curl_easy_perform);
    return Real(Handle);
}

// Clears the options but keeps the handle's live connections and caches, so the handle can be
// reused cheaply.
void curl_easy_reset(CURL *Handle)
{
    FLOWTALLY_ON_DEMAND(CurlLibrary(), curl_easy_reset);
    Real(Handle);
}

void curl_easy_cleanup(CURL *Handle)
{
    FLOWTALLY_ON_DEMAND(CurlLibrary(), curl_easy_cleanup);
    Real(Handle);
}

// The text belongs to libcurl and must not be freed.
const char *curl_easy_strerror(CURLcode Code)
{
    FLOWTALLY_ON_DEMAND(CurlLibrary(), curl_easy_strerror);
    return Real(Code);
}

// Keep the returned head, but test it first: on null the old list still exists and would leak if
// overwritten.
curl_slist *curl_slist_append(curl_slist *List, const char *Text)
{
    FLOWTALLY_ON_DEMAND(CurlLibrary(), curl_slist_append);
    return Real(List, Text);
}

// A list given to curl_easy_setopt is not copied, so free it only after the transfers using it.
void curl_slist_free_all(curl_slist *List)
{
    FLOWTALLY_ON_DEMAND(CurlLibrary(), curl_slist_free_all);
    Real(List);
}

CURLM *curl_multi_init()
{
    FLOWTALLY_ON_DEMAND(CurlLibrary(), curl_multi_init);
    return Real();
}

CURLMcode curl_multi_add_handle(CURLM *Multi, CURL *Handle)
{
    FLOWTALLY_ON_DEMAND(CurlLibrary(), curl_multi_add_handle);
    return Real(Multi, Handle);
}

CURLMcode curl_multi_remove_handle(CURLM *Multi, CURL *Handle)
{
    FLOWTALLY_ON_DEMAND(CurlLibrary(), curl_multi_remove_handle);
    return Real(Multi, Handle);
}

// Returns without waiting for the network; Running receives the number of transfers still
// unfinished.
CURLMcode curl_multi_perform(CURLM *Multi, int *Running)
{
    FLOWTALLY_ON_DEMAND(CurlLibrary(), curl_multi_perform);
    return Real(Multi, Running);
}

CURLMcode curl_multi_poll(CURLM *Multi, curl_waitfd ExtraFds[], unsigned int ExtraCount, int TimeoutMs, int *Ready)
{
    FLOWTALLY_ON_DEMAND(CurlLibrary(), curl_multi_poll);
    return Real(Multi, ExtraFds, ExtraCount, TimeoutMs, Ready);
}

// The message lives inside the multi handle, so copy what is needed before the next call that
// changes it.
CURLMsg *curl_multi_info_read(CURLM *Multi, int *Left)
{
    FLOWTALLY_ON_DEMAND(CurlLibrary(), curl_multi_info_read);
    return Real(Multi, Left);
}

// Does not free the easy handles; take them out first, then clean each one up.
CURLMcode curl_multi_cleanup(CURLM *Multi)
{
    FLOWTALLY_ON_DEMAND(CurlLibrary(), curl_multi_cleanup);
    return Real(Multi);
}

} // extern "C"
