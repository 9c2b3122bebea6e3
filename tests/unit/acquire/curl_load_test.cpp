// libcurl loaded at its first use: nothing of it at the start of a program,
// then the calls reach it with their values intact.
#include <curl/curl.h>
#include <link.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

bool CurlLoaded()
{
    return dl_iterate_phdr(
               [](dl_phdr_info* info, size_t, void*) {
                   return info->dlpi_name != nullptr && strstr(info->dlpi_name, "libcurl") != nullptr ? 1 : 0;
               },
               nullptr) != 0;
}

// One test, in order: the first check only holds before any libcurl call.
TEST(CurlAtFirstUse, LoadedByTheFirstCallAndAnsweringThroughIt)
{
    EXPECT_FALSE(CurlLoaded()) << "libcurl loaded at the program's start";

    CURLU* u = curl_url();
    ASSERT_NE(u, nullptr);
    EXPECT_TRUE(CurlLoaded());
    ASSERT_EQ(curl_url_set(u, CURLUPART_URL, "http://example.invalid:8080/a/Program.bin", 0), CURLUE_OK);
    char* part = nullptr;
    ASSERT_EQ(curl_url_get(u, CURLUPART_PATH, &part, 0), CURLUE_OK);
    EXPECT_STREQ(part, "/a/Program.bin");
    curl_free(part);
    ASSERT_EQ(curl_url_get(u, CURLUPART_PORT, &part, 0), CURLUE_OK);
    EXPECT_STREQ(part, "8080");
    curl_free(part);
    curl_url_cleanup(u);

    CURL* h = curl_easy_init();
    ASSERT_NE(h, nullptr);
    // Each kind of value: a long, a curl_off_t, a text, a function.
    EXPECT_EQ(curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 30L), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(h, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(1) << 33), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(h, CURLOPT_URL, "http://127.0.0.1:1/none"), CURLE_OK);
    curl_write_callback write = [](char*, size_t size, size_t n, void*) { return size * n; };
    EXPECT_EQ(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write), CURLE_OK);
    // A value libcurl refuses comes back refused.
    EXPECT_EQ(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "nothing-such"), CURLE_UNSUPPORTED_PROTOCOL);
    EXPECT_EQ(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http"), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(h, static_cast<CURLoption>(CURLOPTTYPE_LONG + 9999), 1L), CURLE_UNKNOWN_OPTION);
    // Nobody listens on port 1: the transfer fails to connect, and the
    // address it tried comes back through curl_easy_getinfo.
    EXPECT_EQ(curl_easy_perform(h), CURLE_COULDNT_CONNECT);
    char* effective = nullptr;
    ASSERT_EQ(curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective), CURLE_OK);
    EXPECT_STREQ(effective, "http://127.0.0.1:1/none");
    long code = -1;
    ASSERT_EQ(curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code), CURLE_OK);
    EXPECT_EQ(code, 0);
    curl_easy_cleanup(h);
}

} // namespace
