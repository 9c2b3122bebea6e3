// A libcurl that cannot be loaded (this program names one that does not
// exist): the two calls that make handles answer null, which the transfers
// take for a failure, and the calls that take a handle's leftovers accept
// null.
#include <curl/curl.h>

#include <gtest/gtest.h>

namespace {

TEST(CurlAtFirstUse, MissingLibraryAnswersNull)
{
    EXPECT_EQ(curl_easy_init(), nullptr);
    EXPECT_EQ(curl_url(), nullptr);
    // Asked again: still nothing, and no crash.
    EXPECT_EQ(curl_easy_init(), nullptr);
    curl_url_cleanup(nullptr);
    curl_free(nullptr);
}

} // namespace
