/*
 * Checks how the version file is turned into public version, inner version, build date and build
 * time. Set-up makes an empty scratch file, a test fills it through Write, and ReadFile runs the
 * reader on outputs that already hold a marker. A key that is missing or has no word leaves its
 * marker in place, while a file that cannot be opened gives -1 and sets only the two versions to
 * Unknown.
 */
#include "package/running.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

#include "support/support.h"

namespace {

class VersionFileTest : public testsupport::ScratchTest {
protected:
    void SetUp() override
    {
        ScratchTest::SetUp();
        path_ = Make(".version", "");
    }
    // A failed ASSERT leaves only this helper, so the calling test would still go on to read the
    // file.
    void Write(const std::string& text) { ASSERT_TRUE(testsupport::WriteFile(path_, text)); }

    struct Read {
        int ret;
        std::string pub, inner, date, time;
    };
    // The outputs start as "pre" so that untouched ones show.
    Read ReadFile()
    {
        char pub[UPDATE_VERSION_TEXT_SIZE] = "pre";
        char inner[UPDATE_VERSION_TEXT_SIZE] = "pre";
        char date[UPDATE_BUILD_DATE_SIZE] = "pre";
        char time[UPDATE_BUILD_TIME_SIZE] = "pre";
        int ret = UPDATE_ReadVersionFileAt(path_.c_str(), pub, inner, date, time);
        return Read{ret, pub, inner, date, time};
    }
    std::string path_;
};

TEST_F(VersionFileTest, WordRules)
{
    struct Case {
        const char* file;
        const char* pub;
        const char* inner;
        // BUILD carries two words, cut to 10 and 8 characters: 2024-01-02-longer becomes
        // 2024-01-02. With a single word the time stays as it was.
        const char* date;
        const char* time;
    } cases[] = {
        {"PUB:B1016P01\nINN:V2.3.4.5\nBUILD:2024-01-02 10:20:30\n", "B1016P01", "V2.3.4.5", "2024-01-02", "10:20:30"},
        // leading white space skipped, the word ends at white space
        {"PUB:   B1016P01 extra words\nINN:\tV9\t(x)\r\nBUILD:  2024-01-02\t10:20:30 UTC\n", "B1016P01", "V9",
         "2024-01-02", "10:20:30"},
        // the later line wins, other beginnings are ignored
        {"PUB:A1\nPUB:A2\n PUB:A3\npub:A4\nXINN:I1\nINN:I2\n", "A2", "I2", "pre", "pre"},
        // words cut to their widths
        {"BUILD:2024-01-02-longer 10:20:30.123456\n", "pre", "pre", "2024-01-02", "10:20:30"},
        // a missing key, or a key without a word, leaves the value as it was
        {"INN:I7\nPUB:\nBUILD:2025-05-05\n", "pre", "I7", "2025-05-05", "pre"},
        {"", "pre", "pre", "pre", "pre"},
        // no final line break
        {"PUB:B1016P02", "B1016P02", "pre", "pre", "pre"},
    };
    for (const Case& c : cases) {
        Write(c.file);
        Read r = ReadFile();
        SCOPED_TRACE(c.file);
        EXPECT_EQ(r.ret, 0);
        EXPECT_EQ(r.pub, c.pub);
        EXPECT_EQ(r.inner, c.inner);
        EXPECT_EQ(r.date, c.date);
        EXPECT_EQ(r.time, c.time);
    }
}

TEST_F(VersionFileTest, LongLineStaysWithinItsBuffer)
{
    // 300 characters exceed the 128 that an inner version may have. The PUB line after it shows
    // that the rest of a long line does not hide the next key.
    Write("INN:" + std::string(300, 'v') + "\nPUB:B1\n");
    Read r = ReadFile();
    EXPECT_EQ(r.ret, 0);
    EXPECT_LE(r.inner.size(), 128u);
    EXPECT_EQ(r.inner, std::string(r.inner.size(), 'v'));
    EXPECT_EQ(r.pub, "B1");
}

TEST_F(VersionFileTest, MissingFileGivesUnknown)
{
    // Set-up has created the file, so it is removed to make opening fail.
    unlink(path_.c_str());
    testing::internal::CaptureStdout();
    Read r = ReadFile();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "open version file error\n");
    EXPECT_EQ(r.ret, -1);
    EXPECT_EQ(r.pub, "Unknown");
    EXPECT_EQ(r.inner, "Unknown");
    EXPECT_EQ(r.date, "pre");
    EXPECT_EQ(r.time, "pre");
}

} // namespace
