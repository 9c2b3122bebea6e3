/*
 * Checks the copying of a text file in which lines with certain keys are replaced by what a device
 * query prints. The query is passed in as a function, so the tests hand over FakeQuery, which
 * answers from g_nvram and records each command in g_queries. Adapt writes the input file, runs
 * the copy and leaves out.txt for the test to read. Failures are checked through the return value
 * and the log, and loading only for a file that is absent.
 */
#include "custom/manuinfo.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "test_dir.h"

namespace {

// Device values by query; a query without an entry prints nothing.
std::map<std::string, std::string> g_nvram;
// Holds the commands in call order, so a test can see which lines led to a query and how often.
std::vector<std::string> g_queries;

// Returns false and leaves the buffer alone for an unknown command. A value too long for the
// buffer is cut to size - 1 characters by snprintf.
bool FakeQuery(const char* pszCmd, char* pszLine, size_t size)
{
    g_queries.push_back(pszCmd);
    auto it = g_nvram.find(pszCmd);
    if (it == g_nvram.end()) return false;
    snprintf(pszLine, size, "%s", it->second.c_str());
    return true;
}

// The exact command text is also the key into g_nvram. A command that differs in one character
// finds no value, and its line would stay as it was.
const std::string kSerialQuery = "cat /proc/nvram | grep DEVICE_SERIAL_NUMBER";
const std::string kMacQuery = "cat /proc/nvram | grep MAC_ADDRESS";
const std::string kBoardQuery = "cat /proc/nvram | grep BOARD_SERIAL_NUMBER";

class ManuInfoTest : public ScratchDirTest {
protected:
    void SetUp() override
    {
        // Comes first because the base class prepares the scratch directory and log that the tests
        // write to.
        ScratchDirTest::SetUp();
        // The three values differ in separator, and the last has no newline, so any reformatting
        // by the copy would show.
        g_nvram = {{kSerialQuery, "DEVICE_SERIAL_NUMBER = 21AB0042\n"},
                   {kMacQuery, "MAC_ADDRESS\t00:11:22:33:44:55\n"},
                   {kBoardQuery, "BOARD_SERIAL_NUMBER=B-77"}};
        g_queries.clear();
    }
    int Adapt(const std::string& input)
    {
        WriteFile(Path("in.txt"), input);
        return UPDATE_AdaptManuInfo(Path("in.txt").c_str(), Path("out.txt").c_str(), FakeQuery);
    }
};

TEST_F(ManuInfoTest, DeviceLinesTakeTheDeviceValuesOthersStay)
{
    // The key is the first non-empty field between colons, compared by its beginning and with
    // case. So ::MAC_ADDRESS:bb and MAC_ADDRESS_2:aa are replaced, but MODEL:X1:MAC_ADDRESS and
    // the shorter MAC_ADDR are not.
    const std::string input = "VENDOR:acme\n"
                              "DEVICE_SERIAL_NUMBER:000000\n"
                              "\n"
                              "MAC_ADDRESS:ff:ff:ff:ff:ff:ff\n"
                              "MODEL:X1:MAC_ADDRESS\n"
                              "BOARD_SERIAL_NUMBER:none\n"
                              "MAC_ADDRESS_2:aa\n"
                              "::MAC_ADDRESS:bb\n"
                              "MAC_ADDRESS\n"
                              "MAC_ADDR:short key\n"
                              "mac_address:lower case\n"
                              ":::\n"
                              "last line without newline";
    ASSERT_EQ(Adapt(input), 0);
    EXPECT_EQ(ReadFile(Path("out.txt")), "VENDOR:acme\n"
                                         "DEVICE_SERIAL_NUMBER = 21AB0042\n"
                                         "\n"
                                         "MAC_ADDRESS\t00:11:22:33:44:55\n"
                                         "MODEL:X1:MAC_ADDRESS\n"
                                         "BOARD_SERIAL_NUMBER=B-77" // as the query printed it
                                         "MAC_ADDRESS\t00:11:22:33:44:55\n"
                                         "MAC_ADDRESS\t00:11:22:33:44:55\n"
                                         "MAC_ADDRESS\t00:11:22:33:44:55\n"
                                         "MAC_ADDR:short key\n"
                                         "mac_address:lower case\n"
                                         ":::\n"
                                         "last line without newline");
    // Each matching line runs its own query, and no answer is kept: the four MAC_ADDRESS lines
    // give four queries.
    EXPECT_EQ(g_queries, (std::vector<std::string>{kSerialQuery, kMacQuery, kBoardQuery, kMacQuery, kMacQuery,
                                                   kMacQuery}));
    struct stat st {};
    ASSERT_EQ(stat(Path("out.txt").c_str(), &st), 0);
    // The mask can only be read by setting a new one, so it is put back at once. With mask 022 the
    // file must have mode 0755.
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0777 & ~mask);
}

TEST_F(ManuInfoTest, LineWithoutDeviceValueStaysAndOldOutputIsReplaced)
{
    g_nvram.erase(kMacQuery);
    // Longer than the new output, so any old bytes left behind would show at the end.
    WriteFile(Path("out.txt"), std::string(4096, 'x'));
    ASSERT_EQ(Adapt("MAC_ADDRESS:ff\nDEVICE_SERIAL_NUMBER:1\n"), 0);
    EXPECT_EQ(ReadFile(Path("out.txt")), "MAC_ADDRESS:ff\nDEVICE_SERIAL_NUMBER = 21AB0042\n");
}

TEST_F(ManuInfoTest, LongLinesAreHandledIn511CharacterPieces)
{
    // The second piece of the long line begins with a key of its own.
    std::string first(511, 'a');
    // Each piece is looked up like a line of its own, and no newline is put between them. The
    // first 511 characters are copied and the rest is replaced.
    ASSERT_EQ(Adapt(first + "MAC_ADDRESS:1\nOTHER:2\n"), 0);
    EXPECT_EQ(ReadFile(Path("out.txt")), first + "MAC_ADDRESS\t00:11:22:33:44:55\nOTHER:2\n");

    // A device value longer than a line is cut to 511 characters.
    g_nvram[kMacQuery] = std::string(600, 'm') + "\n";
    // The value has 601 characters with its newline, which is lost in the cut.
    ASSERT_EQ(Adapt("MAC_ADDRESS:1\n"), 0);
    EXPECT_EQ(ReadFile(Path("out.txt")), std::string(511, 'm'));
}

TEST_F(ManuInfoTest, Failures)
{
    EXPECT_EQ(UPDATE_AdaptManuInfo(Path("missing.txt").c_str(), Path("out.txt").c_str(), FakeQuery), -1);
    EXPECT_NE(Log().find("Read MaunInfoFile: " + Path("missing.txt") + " failed\n"), std::string::npos);
    EXPECT_TRUE(ReadFile(Path("out.txt")).empty());

    WriteFile(Path("in.txt"), "VENDOR:acme\n");
    std::string noDir = Path("no/such/dir/out.txt");
    EXPECT_EQ(UPDATE_AdaptManuInfo(Path("in.txt").c_str(), noDir.c_str(), FakeQuery), -1);
    EXPECT_NE(Log().find("Write MaunInfoFile: " + noDir + " failed\n"), std::string::npos);
}

TEST_F(ManuInfoTest, FailedWriteKeepsTheLinesWrittenSoFar)
{
    std::string input;
    for (int i = 0; i < 100; ++i) input += "LINE_" + std::to_string(i) + ":0123456789\n";
    WriteFile(Path("in.txt"), input);

    // A file size limit makes the output fill up part way through.
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // A write past the limit raises SIGXFSZ, which by default ends the process. Ignored, it lets
    // the write fail with an error instead.
    auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Only the soft limit is lowered, so the process may raise it again without privileges.
    small.rlim_cur = 1000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    int ret = UPDATE_AdaptManuInfo(Path("in.txt").c_str(), Path("out.txt").c_str(), FakeQuery);
    // The limit holds for the whole process, so it is lifted before any check can write output or
    // end the test.
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, oldHandler);

    EXPECT_EQ(ret, -1);
    EXPECT_NE(Log().find("Write MaunInfoFile: " + Path("out.txt") + " failed\n"), std::string::npos);
    std::string out = ReadFile(Path("out.txt"));
    // The input has 1890 bytes. The first 1000 are ten lines of 18, 43 lines of 19 and three
    // characters of LINE_53, so the file ends inside a line.
    EXPECT_EQ(out.size(), 1000u);
    EXPECT_EQ(input.compare(0, out.size(), out), 0);
}

TEST_F(ManuInfoTest, NoFileMeansNothingToLoad)
{
    // An absent file counts as success: the path is logged, but no line mentions loadtools.
    EXPECT_EQ(UPDATE_LoadManuInfo(Path("absent.txt").c_str()), 0);
    EXPECT_NE(Log().find("UPDATE_LoadManuInfo file : " + Path("absent.txt") + ".\n"), std::string::npos);
    EXPECT_EQ(Log().find("loadtools"), std::string::npos);
}

} // namespace
