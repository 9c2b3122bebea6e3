// libcurl loaded at its first use, for builds against the machine's shared
// libcurl. That library brings some three dozen others (TLS, Kerberos, LDAP,
// SSH, IDN ...), and loading them costs every start of this executable
// about 13 ms, the flash applets' starts included, although only an HTTP or
// HTTPS transfer needs any of them. The device links libcurl statically and
// never builds this file.
//
// The functions below take libcurl's own names, so the callers and their
// compile-time option checks stay as they are. A libcurl that cannot be
// loaded makes curl_easy_init and curl_url answer null, which the callers
// already treat as a failed transfer.
#include <curl/curl.h>

#include <dlfcn.h>

#include <cstdarg>

#ifndef UPDATE_CURL_LIBRARY
#error "UPDATE_CURL_LIBRARY: the file name of the shared libcurl to load"
#endif

namespace {
struct Curl {
    CURL* (*easyInit)();
    void (*easyCleanup)(CURL*);
    CURLcode (*easySetopt)(CURL*, CURLoption, ...);
    CURLcode (*easyPerform)(CURL*);
    CURLcode (*easyGetinfo)(CURL*, CURLINFO, ...);
    void (*free)(void*);
    CURLU* (*url)();
    void (*urlCleanup)(CURLU*);
    CURLUcode (*urlGet)(CURLU*, CURLUPart, char**, unsigned int);
    CURLUcode (*urlSet)(CURLU*, CURLUPart, const char*, unsigned int);
    curl_slist* (*slistAppend)(curl_slist*, const char*);
    void (*slistFreeAll)(curl_slist*);
};

template <typename F>
bool Find(void* lib, const char* name, F* f)
{
    *f = reinterpret_cast<F>(dlsym(lib, name));
    return *f != nullptr;
}

// All of them or none: a libcurl without one of these is no use.
Curl Load()
{
    Curl c{};
    void* lib = dlopen(UPDATE_CURL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return c;
    Curl found{};
    if (Find(lib, "curl_easy_init", &found.easyInit) && Find(lib, "curl_easy_cleanup", &found.easyCleanup) &&
        Find(lib, "curl_easy_setopt", &found.easySetopt) && Find(lib, "curl_easy_perform", &found.easyPerform) &&
        Find(lib, "curl_easy_getinfo", &found.easyGetinfo) && Find(lib, "curl_free", &found.free) &&
        Find(lib, "curl_url", &found.url) && Find(lib, "curl_url_cleanup", &found.urlCleanup) &&
        Find(lib, "curl_url_get", &found.urlGet) && Find(lib, "curl_url_set", &found.urlSet) &&
        Find(lib, "curl_slist_append", &found.slistAppend) && Find(lib, "curl_slist_free_all", &found.slistFreeAll)) {
        return found;
    }
    dlclose(lib);
    return c;
}

// Loaded once per process, by whichever thread asks first.
const Curl& Lib()
{
    static const Curl c = Load();
    return c;
}
} // namespace

// libcurl declares the option and information parameters as enumerations
// before the variable part, and reads them the same way; clang warns of it.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wvarargs"
#endif

// curl.h makes curl_easy_setopt and curl_easy_getinfo type-checking macros;
// the names in parentheses are the functions themselves.
extern "C" {

CURL* curl_easy_init()
{
    return Lib().easyInit != nullptr ? Lib().easyInit() : nullptr;
}

// Only a handle from curl_easy_init reaches these, so libcurl is loaded.
void curl_easy_cleanup(CURL* h)
{
    Lib().easyCleanup(h);
}

CURLcode curl_easy_perform(CURL* h)
{
    return Lib().easyPerform(h);
}

// The value's type follows from the option's number, as libcurl reads it.
CURLcode(curl_easy_setopt)(CURL* h, CURLoption option, ...)
{
    va_list ap;
    va_start(ap, option);
    CURLcode rc;
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        rc = Lib().easySetopt(h, option, va_arg(ap, long));
    } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
        rc = Lib().easySetopt(h, option, va_arg(ap, curl_off_t));
    } else {
        rc = Lib().easySetopt(h, option, va_arg(ap, void*));
    }
    va_end(ap);
    return rc;
}

// Every information is answered through a pointer.
CURLcode(curl_easy_getinfo)(CURL* h, CURLINFO info, ...)
{
    va_list ap;
    va_start(ap, info);
    CURLcode rc = Lib().easyGetinfo(h, info, va_arg(ap, void*));
    va_end(ap);
    return rc;
}

void curl_free(void* p)
{
    if (p != nullptr) Lib().free(p);
}

CURLU* curl_url()
{
    return Lib().url != nullptr ? Lib().url() : nullptr;
}

void curl_url_cleanup(CURLU* u)
{
    if (u != nullptr) Lib().urlCleanup(u);
}

CURLUcode curl_url_get(CURLU* u, CURLUPart what, char** part, unsigned int flags)
{
    return Lib().urlGet(u, what, part, flags);
}

CURLUcode curl_url_set(CURLU* u, CURLUPart what, const char* part, unsigned int flags)
{
    return Lib().urlSet(u, what, part, flags);
}

// A list may be made before any handle: a libcurl that is not there makes
// none, as when memory runs out.
curl_slist* curl_slist_append(curl_slist* list, const char* text)
{
    return Lib().slistAppend != nullptr ? Lib().slistAppend(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list)
{
    if (list != nullptr) Lib().slistFreeAll(list);
}

} // extern "C"
