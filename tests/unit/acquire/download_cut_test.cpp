// Lost connections: once bytes have arrived, a cut, refused or empty attempt
// is followed by another from the bytes received so far: at once after new
// bytes, else after pauses that grow, within a budget without a new byte.
// The first pause and the budget are shortened here.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "download_fixture.h"

namespace {

using testsupport::Contains;

constexpr size_t kPackageSize = 1000000;
constexpr long kPause = 300;

size_t CountLines(const std::string& text, const std::string& needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

std::string Range(size_t from) { return "GET /Program.bin range=bytes=" + std::to_string(from) + "-"; }

// The pauses the log names, in order ("resumed in N ms").
std::vector<long> ResumePauses(const std::string& log)
{
    std::vector<long> pauses;
    const std::string lead = ", resumed in ";
    for (size_t at = log.find(lead); at != std::string::npos; at = log.find(lead, at + 1)) {
        pauses.push_back(std::stol(log.substr(at + lead.size())));
    }
    return pauses;
}

TEST_F(DownloadTest, CutMidAttemptResumesAndTheRatesKeepTheWholePackagesMeaning)
{
    Serve("Program.bin", kPackageSize);
    testsupport::WriteFile(root_ + "/Program.bin.sig", "sig");
    // Slow enough for many samples of what the user interfaces see through
    // the resume; the server away for a second after the cut makes the
    // pause.
    testsupport::FaultyHttp server(
        root_, {"--cut-after", "300000", "--cut-times", "1", "--throttle", "2000000", "--down-after-cut", "1"});
    std::atomic<bool> done{false};
    std::vector<std::string> stats;
    std::vector<std::string> rates;
    std::thread watcher([&] {
        while (!done) {
            stats.push_back(Stat());
            rates.push_back(Rate());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    int iRet = UPDATE_WebDownload(server.Url("/Program.bin").c_str(), UPDATE_LOW_SPEED_TIME, 1000);
    done = true;
    watcher.join();

    ASSERT_EQ(iRet, 0) << Log();
    EXPECT_TRUE(testsupport::HoldsPattern(UPDATE_PACKAGE_PATH, kPackageSize));
    EXPECT_EQ(testsupport::ReadFile(UPDATE_SIGNATURE_PATH), "sig");
    EXPECT_EQ(server.Requests(), (std::vector<std::string>{"GET /Program.bin range=-", Range(300000),
                                                            "GET /Program.bin.sig range=-"}));
    std::string log = Log();
    EXPECT_TRUE(Contains(log, "Http breakpoint transmission fails. err is 18/200\n"));
    // The cut at once, the refused attempt after the first pause.
    EXPECT_TRUE(Contains(log, "connection lost after 300000 bytes, resumed in 0 ms\n"));
    EXPECT_TRUE(Contains(log, "connection lost after 300000 bytes, resumed in 1000 ms\n"));
    EXPECT_TRUE(Contains(log, "Http breakpoint transmission fails. err is 0/206\n"));
    EXPECT_EQ(Stat(), "Stat:0,DownladRate:100");

    // Through the pause the files show 30 % of the package; the resumed
    // attempt counts on from there, never from 0 again.
    EXPECT_NE(std::find(stats.begin(), stats.end(), "Stat:0,DownladRate:30"), stats.end());
    EXPECT_NE(std::find(rates.begin(), rates.end(), "15"), rates.end());
    int last = -1;
    for (const std::string& s : stats) {
        unsigned state = 9;
        unsigned rate = 0;
        if (sscanf(s.c_str(), "Stat:%u,DownladRate:%u", &state, &rate) != 2) continue;
        if (state == 1 && rate == 0 && last == -1) continue; // set up, nothing reported yet
        EXPECT_EQ(state, 0u) << s;
        EXPECT_GE(static_cast<int>(rate), last) << s;
        last = static_cast<int>(rate);
    }
}

TEST_F(DownloadTest, EveryAttemptCutStillCompletesWhileEachBringsNewBytes)
{
    // Ten cut attempts, more than the limit of attempts without a new byte.
    Serve("Program.bin", kPackageSize);
    testsupport::FaultyHttp server(root_, {"--cut-after", "100000"});
    ASSERT_EQ(UPDATE_WebDownload(server.Url("/Program.bin").c_str(), UPDATE_LOW_SPEED_TIME, kPause), 0) << Log();
    EXPECT_TRUE(testsupport::HoldsPattern(UPDATE_PACKAGE_PATH, kPackageSize));
    std::vector<std::string> requests = server.Requests();
    ASSERT_EQ(requests.size(), 11u); // ten of the package, the signature
    for (size_t i = 1; i < 10; ++i) EXPECT_EQ(requests[i], Range(i * 100000));
    // Each cut brought bytes: each is resumed at once.
    EXPECT_EQ(ResumePauses(Log()), std::vector<long>(9, 0));
}

TEST_F(DownloadTest, ServerThatComesBackAfterTheCutIsResumed)
{
    // Refused for a second: a few attempts bring nothing, then one completes.
    Serve("Program.bin", kPackageSize);
    testsupport::FaultyHttp server(root_, {"--cut-after", "300000", "--cut-times", "1", "--down-after-cut", "1"});
    ASSERT_EQ(UPDATE_WebDownload(server.Url("/Program.bin").c_str(), UPDATE_LOW_SPEED_TIME, kPause), 0) << Log();
    EXPECT_TRUE(testsupport::HoldsPattern(UPDATE_PACKAGE_PATH, kPackageSize));
    std::vector<std::string> requests = server.Requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[1], Range(300000));
    std::string log = Log();
    size_t refused = CountLines(log, "Http breakpoint transmission fails. err is 7/0\n");
    EXPECT_GE(refused, 1u);
    // The cut at once, then pauses doubling from the first.
    std::vector<long> pauses = ResumePauses(log);
    ASSERT_EQ(pauses.size(), refused + 1) << log;
    EXPECT_EQ(pauses[0], 0);
    for (size_t i = 1; i < pauses.size(); ++i) EXPECT_EQ(pauses[i], kPause << (i - 1)) << log;
    EXPECT_EQ(Stat(), "Stat:0,DownladRate:100");
}

TEST_F(DownloadTest, ServerGoneAfterTheCutEndsTheDownloadWhenTheOutageBudgetIsSpent)
{
    Serve("Program.bin", kPackageSize);
    testsupport::FaultyHttp server(root_, {"--cut-after", "300000", "--cut-times", "1", "--down-after-cut", "600"});
    constexpr long kBudget = 1500;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(UPDATE_WebDownload(server.Url("/Program.bin").c_str(), UPDATE_LOW_SPEED_TIME, 100, kBudget), 4);
    // Ridden out to the budget's end, not given up before.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kBudget));
    ExpectFailedDownloadLeftovers("server gone");
    EXPECT_EQ(server.Requests().size(), 1u);
    std::string log = Log();
    // 0 (the cut), 100, 200, 400, then the rest of the budget (about 800).
    std::vector<long> pauses = ResumePauses(log);
    ASSERT_EQ(pauses.size(), 5u) << log;
    EXPECT_EQ(std::vector<long>(pauses.begin(), pauses.begin() + 4), (std::vector<long>{0, 100, 200, 400}));
    EXPECT_LE(pauses[4], 800);
    EXPECT_EQ(CountLines(log, "Http breakpoint transmission fails. err is 7/0\n"), 5u);
    EXPECT_TRUE(Contains(log, "past the outage budget of 1500 ms\n")) << log;
    EXPECT_TRUE(Contains(log, "Download failed err is[4]"));
    EXPECT_TRUE(Contains(log, "Fail to call curl_easy_perform, err:7\n"));
}

TEST_F(DownloadTest, LinkSilentPastTheStallLimitEndsTheDownloadAndAShorterSilenceResumes)
{
    // After the cut the server's port drops every SYN, as a dead link does:
    // the connection made again has the stall limit, then the download ends
    // as a stall without bytes; a silence the kernel's next SYN outlasts
    // resumes.
    struct Case {
        const char* what;
        const char* silence;
        long stallLimit;
        int result;
    };
    const Case cases[] = {
        {"silent past the stall limit", "600", 2, 4},
        {"silent for a second", "1", 10, 0},
    };
    for (const Case& c : cases) {
        Clean();
        ClearLog();
        Serve("Program.bin", kPackageSize);
        testsupport::WriteFile(root_ + "/Program.bin.sig", "sig");
        testsupport::FaultyHttp server(
            root_, {"--cut-after", "300000", "--cut-times", "1", "--down-after-cut", c.silence, "--silent-after-cut"});
        auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(UPDATE_WebDownload(server.Url("/Program.bin").c_str(), c.stallLimit, kPause), c.result)
            << c.what << "\n" << Log();
        auto took = std::chrono::steady_clock::now() - start;
        std::vector<std::string> requests = server.Requests();
        std::string log = Log();
        if (c.result == 4) {
            // Left to the kernel's connect retries, the same end came after
            // about two minutes.
            EXPECT_LT(took, std::chrono::seconds(30)) << c.what;
            ExpectFailedDownloadLeftovers(c.what);
            EXPECT_EQ(requests.size(), 1u) << c.what;
            EXPECT_EQ(CountLines(log, "Http breakpoint transmission fails. err is 28/0\n"), 1u) << c.what;
            EXPECT_TRUE(Contains(log, "Fail to call curl_easy_perform, err:28\n")) << c.what;
        } else {
            EXPECT_TRUE(testsupport::HoldsPattern(UPDATE_PACKAGE_PATH, kPackageSize)) << c.what;
            ASSERT_GE(requests.size(), 2u) << c.what;
            EXPECT_EQ(requests[1], Range(300000)) << c.what;
            EXPECT_EQ(Stat(), "Stat:0,DownladRate:100") << c.what;
        }
    }
}

TEST_F(DownloadTest, ConnectionLostBeforeAnyByteOrInAnErrorPageEndsTheDownload)
{
    struct Case {
        const char* what;
        std::vector<std::string> fault; // empty: no server at all
        int err;
    };
    const Case cases[] = {
        {"cut after the header", {"--cut-after", "0"}, 18},
        {"nobody listening", {}, 7},
        {"error page cut short", {"--status", "500", "--status-body", "50000", "--cut-after", "20000"}, 18},
    };
    for (const Case& c : cases) {
        Clean();
        ClearLog();
        Serve("Program.bin", kPackageSize);
        std::string url = "http://127.0.0.1:1/Program.bin";
        std::unique_ptr<testsupport::FaultyHttp> server;
        if (!c.fault.empty()) {
            server = std::make_unique<testsupport::FaultyHttp>(root_, c.fault);
            url = server->Url("/Program.bin");
        }
        EXPECT_EQ(UPDATE_WebDownload(url.c_str(), UPDATE_LOW_SPEED_TIME, kPause), 4) << c.what;
        ExpectFailedDownloadLeftovers(c.what);
        if (server) {
            EXPECT_EQ(server->Requests().size(), 1u) << c.what;
        }
        EXPECT_TRUE(Contains(Log(), "Fail to call curl_easy_perform, err:" + std::to_string(c.err) + "\n")) << c.what;
    }
}

TEST_F(DownloadTest, ResumeAfterACutAnsweredWithAnErrorOrTheWholeFileFails)
{
    // libcurl refuses a resumed answer other than 206 (33), whether an error
    // status or the whole file: the download fails.
    struct Case {
        const char* what;
        std::vector<std::string> fault;
        const char* message;
    };
    const Case cases[] = {
        {"503", {"--status-after-cut", "503"}, "Http breakpoint transmission fails. err is 33/503\n"},
        {"200 to a range", {"--ignore-range"}, "Http breakpoint transmission fails. err is 33/200\n"},
    };
    for (const Case& c : cases) {
        Clean();
        ClearLog();
        Serve("Program.bin", kPackageSize);
        std::vector<std::string> options = {"--cut-after", "300000", "--cut-times", "1"};
        options.insert(options.end(), c.fault.begin(), c.fault.end());
        testsupport::FaultyHttp server(root_, options);
        EXPECT_EQ(UPDATE_WebDownload(server.Url("/Program.bin").c_str(), UPDATE_LOW_SPEED_TIME, kPause), 4) << c.what;
        ExpectFailedDownloadLeftovers(c.what);
        std::vector<std::string> requests = server.Requests();
        ASSERT_EQ(requests.size(), 2u) << c.what;
        EXPECT_EQ(requests[1], Range(300000)) << c.what;
        std::string log = Log();
        EXPECT_TRUE(Contains(log, c.message)) << c.what;
        EXPECT_TRUE(Contains(log, "Fail to call curl_easy_perform, err:33\n")) << c.what;
    }
}

TEST_F(DownloadTest, CutOrStalledSignatureIsFetchedAgain)
{
    // A stalled signature attempt has received nothing: a server that lost
    // the connection while the link was down looks the same to the client.
    struct Case {
        const char* what;
        std::vector<std::string> fault;
        std::string message;
    };
    const Case cases[] = {
        {"cut", {"--cut-after", "100", "--cut-times", "1", "--cut-only", ".sig"}, "err is 18/200"},
        {"stalled", {"--stall-after", "0", "--stall-times", "1", "--stall-only", ".sig"}, "err is 28/200"},
    };
    std::string signature(300, 's');
    for (const Case& c : cases) {
        Clean();
        ClearLog();
        Serve("Program.bin", kPackageSize);
        testsupport::WriteFile(root_ + "/Program.bin.sig", signature);
        testsupport::FaultyHttp server(root_, c.fault);
        ASSERT_EQ(UPDATE_WebDownload(server.Url("/Program.bin").c_str(), 2, kPause), 0) << c.what << "\n" << Log();
        EXPECT_EQ(testsupport::ReadFile(UPDATE_SIGNATURE_PATH), signature) << c.what << "\n" << Log();
        EXPECT_EQ(server.Requests(), (std::vector<std::string>{"GET /Program.bin range=-", "GET /Program.bin.sig range=-",
                                                                "GET /Program.bin.sig range=-"}))
            << c.what;
        EXPECT_TRUE(Contains(Log(), "signature attempt failed, " + c.message + ", fetched again")) << c.what << "\n" << Log();
    }
}

} // namespace
