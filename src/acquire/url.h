// Addresses of the -mycloud download, read as libcurl's transfer reads them;
// one given without a scheme comes back without one.
#pragma once
#include <string>

// The signature's address: ".sig" added to the path, query and fragment
// kept. Empty for an address libcurl cannot parse (and so cannot fetch).
std::string UPDATE_SignatureUrl(const char* url);
// The same with any suffix (the index's ".idx").
std::string UPDATE_SuffixedUrl(const char* url, const char* suffix);

// An address fit for a log: user name and password together, the query and
// the fragment replaced by "******"; an address libcurl cannot parse is
// "******" whole.
std::string UPDATE_RedactUrl(const char* url);
