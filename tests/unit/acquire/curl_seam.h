// A stand-in between the download and libcurl for a test program linked with
// -Wl,--wrap for curl_easy_setopt, curl_easy_perform and curl_easy_getinfo
// (tests/unit/acquire/CMakeLists.txt): the linker sends the download's calls
// here. By default every call goes on to libcurl, and the options set are
// recorded; a test can have one call refused, or have the transfers played
// from a script instead of the network.
#pragma once
#include <curl/curl.h>

#include <cstddef>
#include <string>
#include <vector>

namespace curlseam {

struct OptionCall {
    CURLoption option;
    long long number;  // long and curl_off_t options
    std::string text;  // string options
};

// What one played curl_easy_perform reports.
struct Attempt {
    CURLcode result;
    long responseCode;
    double announced; // CURLINFO_CONTENT_LENGTH_DOWNLOAD
    double received;  // CURLINFO_SIZE_DOWNLOAD
};

// Forgets the recorded calls, the refusal and the script.
void Reset();
// The curl_easy_setopt calls since the last Reset, the refused one included.
std::vector<OptionCall> Calls();
// The index-th curl_easy_setopt call from the last Reset on (0 for the first)
// is answered with code and never reaches libcurl.
void RefuseCall(size_t index, CURLcode code);
// From now on curl_easy_perform plays these attempts in turn; each played
// perform reaches nothing.
void PlayAttempts(const std::vector<Attempt>& attempts);
// How many curl_easy_perform calls were made since the last Reset.
size_t Performs();

} // namespace curlseam
