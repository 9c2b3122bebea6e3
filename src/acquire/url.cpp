#include "acquire/url.h"

#include <strings.h>

#include <memory>

#include <curl/curl.h>

#include "base/names.h"

namespace {
struct CurlUrlCleanup {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlUrlPtr = std::unique_ptr<CURLU, CurlUrlCleanup>;

// One part of a parsed address; false when it has none.
bool GetPart(CURLU* u, CURLUPart part, std::string* text)
{
    char* value = nullptr;
    if (curl_url_get(u, part, &value, 0) != CURLUE_OK || value == nullptr) return false;
    text->assign(value);
    curl_free(value);
    return true;
}

// An address parsed the way libcurl's transfer parses it; null when it
// cannot be. *guessed: the address had no scheme of its own.
CurlUrlPtr ParseUrl(const char* url, bool* guessed)
{
    if (url == nullptr) return nullptr;
    CurlUrlPtr u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url, CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return nullptr;
    }
    std::string scheme;
    if (!GetPart(u.get(), CURLUPART_SCHEME, &scheme)) return nullptr;
    scheme += ':';
    *guessed = strncasecmp(url, scheme.c_str(), scheme.size()) != 0;
    return u;
}

// The address as text again, without a scheme that libcurl only guessed.
std::string UrlText(CURLU* u, bool guessed)
{
    std::string text;
    if (!GetPart(u, CURLUPART_URL, &text)) return std::string();
    size_t sep = text.find("://");
    if (guessed && sep != std::string::npos) text.erase(0, sep + 3);
    return text;
}
} // namespace

std::string UPDATE_SignatureUrl(const char* url)
{
    return UPDATE_SuffixedUrl(url, UPDATE_SIGNATURE_SUFFIX);
}

std::string UPDATE_SuffixedUrl(const char* url, const char* suffix)
{
    bool guessed = false;
    CurlUrlPtr u = ParseUrl(url, &guessed);
    std::string path;
    if (!u || !GetPart(u.get(), CURLUPART_PATH, &path)) return std::string();
    path += suffix;
    if (curl_url_set(u.get(), CURLUPART_PATH, path.c_str(), 0) != CURLUE_OK) return std::string();
    return UrlText(u.get(), guessed);
}

std::string UPDATE_RedactUrl(const char* url)
{
    bool guessed = false;
    CurlUrlPtr u = ParseUrl(url, &guessed);
    if (!u) return UPDATE_PASSWORD_MASK;
    std::string part;
    bool ok = true;
    if (GetPart(u.get(), CURLUPART_USER, &part) || GetPart(u.get(), CURLUPART_PASSWORD, &part) ||
        GetPart(u.get(), CURLUPART_OPTIONS, &part)) {
        ok = curl_url_set(u.get(), CURLUPART_USER, UPDATE_PASSWORD_MASK, 0) == CURLUE_OK &&
             curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0) == CURLUE_OK &&
             curl_url_set(u.get(), CURLUPART_OPTIONS, nullptr, 0) == CURLUE_OK;
    }
    // Tokens travel in queries, and some services put them in fragments.
    for (CURLUPart secret : {CURLUPART_QUERY, CURLUPART_FRAGMENT}) {
        if (ok && GetPart(u.get(), secret, &part)) {
            ok = curl_url_set(u.get(), secret, UPDATE_PASSWORD_MASK, 0) == CURLUE_OK;
        }
    }
    std::string text = ok ? UrlText(u.get(), guessed) : std::string();
    return text.empty() ? UPDATE_PASSWORD_MASK : text;
}
