// The download's dealings with libcurl itself, through the seam of
// curl_seam.h: options libcurl refuses, and offsets past what a 32-bit long
// holds, without transferring gigabytes.
#include <curl/curl.h>

#include <string>
#include <vector>

#include "curl_seam.h"
#include "download_fixture.h"
#include "base/text.h"

namespace {

using testsupport::Contains;

std::string OptionName(CURLoption option)
{
    const curl_easyoption* o = curl_easy_option_by_id(option);
    return o != nullptr ? std::string("CURLOPT_") + o->name : std::to_string(option);
}

// The option that the log names as refused (with libcurl's answer 48), as
// libcurl numbers it: one number may have two names.
::testing::AssertionResult LogNamesRefused(const std::string& log, CURLoption option)
{
    const std::string lead = "Fail to set curl option CURLOPT_";
    size_t at = log.find(lead);
    if (at == std::string::npos) return ::testing::AssertionFailure() << "no refusal logged:\n" << log;
    size_t end = log.find(", err:48\n", at);
    if (end == std::string::npos) return ::testing::AssertionFailure() << "not libcurl's answer:\n" << log;
    std::string name = log.substr(at + lead.size(), end - at - lead.size());
    const curl_easyoption* o = curl_easy_option_by_name(name.c_str());
    if (o == nullptr || o->id != option) return ::testing::AssertionFailure() << "names " << name;
    return ::testing::AssertionSuccess();
}

class DownloadSetupTest : public DownloadTest {
protected:
    void TearDown() override
    {
        curlseam::Reset();
        DownloadTest::TearDown();
    }
    // A download of the package set up as UPDATE_WebDownload does it,
    // without the signature that follows.
    int DownloadFile()
    {
        if (UPDATE_InitDownloadStat() != 0) return -100;
        UPDATE_SetDownloadSource("http://127.0.0.1:9/Program.bin", UPDATE_PACKAGE_PATH);
        return UPDATE_DownloadFile(1);
    }
    static std::vector<long long> ResumeOffsets()
    {
        std::vector<long long> offsets;
        for (const curlseam::OptionCall& c : curlseam::Calls()) {
            if (c.option == CURLOPT_RESUME_FROM_LARGE) offsets.push_back(c.number);
            EXPECT_NE(c.option, CURLOPT_RESUME_FROM) << "a long is 32 bits on the device";
        }
        return offsets;
    }
};

TEST_F(DownloadSetupTest, EveryRefusedOptionEndsTheDownloadAsAFailedSetUp)
{
    Serve("Program.bin", 300000);
    testsupport::WriteFile(root_ + "/Program.bin.sig", "sig");
    testsupport::FaultyHttp server(root_, {});
    const std::string url = server.Url("/Program.bin");
    curlseam::Reset();
    ASSERT_EQ(UPDATE_WebDownload(url.c_str()), 0) << Log();
    ASSERT_EQ(testsupport::ReadFile(UPDATE_SIGNATURE_PATH), "sig");
    const std::vector<curlseam::OptionCall> calls = curlseam::Calls();

    // Both handles, the package's and then the signature's, are limited to
    // the web.
    size_t signatureStart = calls.size();
    int limits = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].option == CURLOPT_URL && calls[i].text == url + ".sig") signatureStart = i;
        if ((calls[i].option == CURLOPT_PROTOCOLS_STR || calls[i].option == CURLOPT_REDIR_PROTOCOLS_STR) &&
            calls[i].text == "http,https") {
            ++limits;
        }
    }
    ASSERT_LT(signatureStart, calls.size());
    EXPECT_EQ(limits, 4);

    for (size_t i = 0; i < calls.size(); ++i) {
        const std::string name = OptionName(calls[i].option);
        SCOPED_TRACE(name);
        Clean();
        ClearLog();
        size_t requestsBefore = server.Requests().size();
        curlseam::Reset();
        curlseam::RefuseCall(i, CURLE_UNKNOWN_OPTION);
        int iRet = UPDATE_WebDownload(url.c_str());
        std::string log = Log();
        EXPECT_TRUE(LogNamesRefused(log, calls[i].option));
        EXPECT_FALSE(testsupport::Exists(UPDATE_SIGNATURE_PATH));
        size_t requests = server.Requests().size() - requestsBefore;
        if (i < signatureStart) {
            EXPECT_EQ(iRet, -1);
            EXPECT_EQ(UPDATE_GetDownloadStat().state, UPDATE_DOWNLOAD_SETUP);
            EXPECT_EQ(requests, 0u);
        } else {
            // The package came; a signature fetched without all its options
            // is none, and the authenticity check names it missing.
            EXPECT_EQ(iRet, 0);
            EXPECT_TRUE(testsupport::HoldsPattern(UPDATE_PACKAGE_PATH, 300000));
            EXPECT_EQ(requests, 1u);
        }
    }
}

TEST_F(DownloadSetupTest, RefusedResumeOffsetEndsTheDownloadAsAFailedSetUp)
{
    const std::vector<curlseam::Attempt> attempts = {
        {CURLE_OPERATION_TIMEDOUT, 200, 1000000, 400000},
        {CURLE_OK, 206, 600000, 600000},
    };
    curlseam::Reset();
    curlseam::PlayAttempts(attempts);
    ASSERT_EQ(DownloadFile(), 0) << Log();
    EXPECT_EQ(ResumeOffsets(), std::vector<long long>{400000});
    size_t resumeCall = 0;
    std::vector<curlseam::OptionCall> calls = curlseam::Calls();
    while (resumeCall < calls.size() && calls[resumeCall].option != CURLOPT_RESUME_FROM_LARGE) ++resumeCall;
    ASSERT_LT(resumeCall, calls.size());

    // Without the offset a second attempt would append the whole file again.
    Clean();
    ClearLog();
    curlseam::Reset();
    curlseam::PlayAttempts(attempts);
    curlseam::RefuseCall(resumeCall, CURLE_BAD_FUNCTION_ARGUMENT);
    EXPECT_EQ(DownloadFile(), -1);
    EXPECT_EQ(curlseam::Performs(), 1u);
    EXPECT_TRUE(Contains(Log(), "Fail to set curl option CURLOPT_RESUME_FROM_LARGE, err:43\n"));
}

TEST_F(DownloadSetupTest, OffsetsPast4GiBAreKeptWhole)
{
    // 8e9 bytes in three attempts; the first stops 5 bytes past 4 GiB.
    curlseam::Reset();
    curlseam::PlayAttempts({
        {CURLE_OPERATION_TIMEDOUT, 200, 8000000000.0, 4294967301.0},
        {CURLE_OPERATION_TIMEDOUT, 206, 3705032699.0, 2147483648.0},
        {CURLE_OK, 206, 1557549051.0, 1557549051.0},
    });
    EXPECT_EQ(DownloadFile(), 0) << Log();
    EXPECT_EQ(ResumeOffsets(), (std::vector<long long>{4294967301LL, 6442450949LL}));
    EXPECT_EQ(curlseam::Performs(), 3u);
    EXPECT_EQ(UPDATE_GetDownloadStat().state, UPDATE_DOWNLOAD_OK);
}

} // namespace
