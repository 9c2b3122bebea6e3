// The applets' command lines and failures that need no flash device.
#include "tools/tools.h"

#include "applet_run.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>

namespace {

// The comparison with this text is exact, newline included, and it only fits runs whose argument 0
// is "flashcp".
const char kUsage[] = "Usage: flashcp [-v] -g file_offset -l file_length -o flash_offset\n";

TEST(FlashcpUsage, BadCommandLinesPrintTheUsageLine)
{
    // Each row needs at least two words, because the failure messages below print args[1].
    const std::vector<std::vector<std::string>> cases = {
        {"flashcp", "-h"},
        {"flashcp", "-v", "a", "b"},
        {"flashcp", "-x", "a", "b"},
        {"flashcp", "-g", "0", "-l"}, // option without its argument
        {"flashcp", "-g", "1", "a", "b", "-o"},
    };
    for (const auto& args : cases) {
        AppletResult r = RunApplet(TOOL_Flashcp, args);
        EXPECT_EQ(r.status, 1) << args[1];
        EXPECT_EQ(r.err, kUsage) << args[1];
        // The usage text belongs on the error stream, so standard output has to stay empty even
        // for -h.
        EXPECT_EQ(r.out, "") << args[1];
    }
    // The name shown is the applet's argument 0.
    EXPECT_EQ(RunApplet(TOOL_Flashcp, {"/tmp/busybox-cp", "-h"}).err,
              "Usage: /tmp/busybox-cp [-v] -g file_offset -l file_length -o flash_offset\n");
}

TEST(FlashcpOptions, NumbersTakeTheirBaseFromThePrefix)
{
    struct Case {
        std::vector<std::string> args;
        uint32_t g, l, o;
    };
    // Leading 0x or 0X means hex and a leading 0 means octal, so "010" gives 8 and "0777" gives
    // 511. Conversion stops at the first character that doesn't fit: "12kb" gives 12, "abc" gives
    // 0, and "09" gives 0 because 9 is no octal digit. A repeated option keeps its last value, an
    // absent one reads as 0, and 4294967295 checks that the full unsigned 32-bit range survives.
    const Case cases[] = {
        {{"flashcp", "-g", "100", "-l", "200", "-o", "300", "f", "d"}, 100, 200, 300},
        {{"flashcp", "-g", "0x20000", "-l", "0XfF", "-o", "0x0", "f", "d"}, 0x20000, 0xff, 0},
        {{"flashcp", "-g", "010", "-l", "0777", "-o", "0", "f", "d"}, 8, 0777, 0},
        {{"flashcp", "-g", "abc", "-l", "12kb", "-o", "09", "f", "d"}, 0, 12, 0},
        {{"flashcp", "-g", "1", "-g", "2", "f", "d"}, 2, 0, 0},
        {{"flashcp", "-o", "4294967295", "f", "d"}, 0, 0, 0xffffffffu},
        {{"flashcp", "f", "d"}, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // The parser takes writable char pointers, so each row is copied out of the const table.
        // The copy must not grow or change once argv points into its strings.
        std::vector<std::string> args = c.args;
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        // The closing null follows the argv convention and is not counted in the size passed as
        // argc.
        argv.push_back(nullptr);
        FlashcpOptions o = TOOL_ParseFlashcpOptions(static_cast<int>(args.size()), argv.data());
        // The label is args[2], so a new row needs at least three words.
        EXPECT_EQ(o.fileOffset, c.g) << c.args[2];
        EXPECT_EQ(o.fileLength, c.l) << c.args[2];
        EXPECT_EQ(o.flashOffset, c.o) << c.args[2];
        ASSERT_NE(o.source, nullptr);
        ASSERT_NE(o.device, nullptr);
        EXPECT_STREQ(o.source, "f");
        EXPECT_STREQ(o.device, "d");
    }
    // Missing operands are left for the open to report.
    std::string a0 = "flashcp", a1 = "only";
    char* argv[] = {a0.data(), a1.data(), nullptr};
    FlashcpOptions o = TOOL_ParseFlashcpOptions(2, argv);
    EXPECT_STREQ(o.source, "only");
    EXPECT_EQ(o.device, nullptr);
}

using FlashcpFailures = AppletTest;

TEST_F(FlashcpFailures, OpenAndDeviceChecks)
{
    const std::string image = Make("image.bin", std::string(5000, 'x'));
    const std::string plain = Make("plain", "untouched");
    // Nothing creates this path, so opening it, or anything beneath it, fails with ENOENT.
    const std::string missing = dir_ + "/missing";

    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // An operand left off the command line shows up as '' in the message. The last row gets past
    // both opens, since image and plain exist, and fails only at the check that the target is
    // flash.
    const Case cases[] = {
        {{"flashcp"}, "update: can't open '' (error No such file or directory)\n"},
        {{"flashcp", missing, plain}, "update: can't open '" + missing + "' (error No such file or directory)\n"},
        {{"flashcp", image}, "update: can't open '' (error No such file or directory)\n"},
        {{"flashcp", image, missing + "/x"}, "update: can't open '" + missing + "/x' (error No such file or directory)\n"},
        {{"flashcp", "-l", "10", image, plain}, "update: " + plain + " is not a MTD flash device\n"},
    };
    for (const Case& c : cases) {
        AppletResult r = RunApplet(TOOL_Flashcp, c.args);
        EXPECT_EQ(r.status, 1) << c.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "") << c.err;
    }
    // The plain file was named as the device in two rows, so its contents show that neither run
    // wrote to it.
    EXPECT_EQ(ReadFile(plain), "untouched");
}

using EraseallFailures = AppletTest;

TEST_F(EraseallFailures, OnlyMtdCharacterDevicesAreErased)
{
    const std::string plain = Make("plain", "untouched");
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // The ENOTTY wording differs between C libraries, so that row builds its text with strerror
    // instead of a literal.
    const Case cases[] = {
        {{"flash_eraseall"}, "update: can't open '' (error No such file or directory)\n"},
        {{"flash_eraseall", dir_ + "/missing"},
         "update: can't open '" + dir_ + "/missing' (error No such file or directory)\n"},
        {{"flash_eraseall", plain, "ignored"}, "update: " + plain + ": not a char device\n"},
        // A character device that is not flash refuses the information request.
        {{"flash_eraseall", "/dev/null"},
         std::string("update: ioctl 0x80204d01 failed (error ") + strerror(ENOTTY) + ")\n"},
    };
    for (const Case& c : cases) {
        AppletResult r = RunApplet(TOOL_FlashEraseall, c.args);
        EXPECT_EQ(r.status, 1) << c.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "") << c.err;
    }
    EXPECT_EQ(ReadFile(plain), "untouched");
}

using UpdateExecutable = AppletTest;

// The executable hands its first word to the applet, which sees it as its name.
TEST_F(UpdateExecutable, CarriesBothApplets)
{
    AppletResult r = RunUpdate({"flashcp", "-h"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kUsage);
    const std::string plain = Make("plain", "x");
    r = RunUpdate({"flash_eraseall", plain});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "update: " + plain + ": not a char device\n");
    EXPECT_EQ(r.out, "");
}

// Reads and writes gather what a pipe hands over in pieces and stop at its end.
TEST(ToolIo, FullReadsAndWritesAcrossPieces)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // Both writes finish with no reader running because 7 bytes fit easily in a pipe's buffer.
    ASSERT_EQ(TOOL_WriteFull(p[1], "abc", 3), 3);
    ASSERT_EQ(TOOL_WriteFull(p[1], "defg", 4), 4);
    // The read below asks for 16 bytes and only 7 are there. With the write end still open it
    // would wait forever instead of seeing the end.
    close(p[1]);
    // Zero filling supplies the terminator that the string comparison needs after the 7 bytes
    // read.
    char buf[16] = {};
    EXPECT_EQ(TOOL_ReadFull(p[0], buf, sizeof buf), 7);
    EXPECT_STREQ(buf, "abcdefg");
    // A source already at its end gives 0, which callers can tell apart from the -1 of a failed
    // read.
    EXPECT_EQ(TOOL_ReadFull(p[0], buf, sizeof buf), 0);
    close(p[0]);
    EXPECT_EQ(TOOL_ReadFull(-1, buf, sizeof buf), -1);
    EXPECT_EQ(TOOL_WriteFull(-1, buf, sizeof buf), -1);

    // TOOL_ReadExact dies on a short source and takes a zero count as done.
    auto exact = [](int, char**) -> int {
        // Status 2 marks a failed setup, keeping it distinct from the expected 1 and from the 0
        // returned if the short read goes unnoticed.
        int q[2];
        if (pipe(q) != 0) return 2;
        char b[8];
        // The pipe is empty and its write end still open here, so waiting for even one byte would
        // hang.
        TOOL_ReadExact(q[0], b, 0);
        if (write(q[1], "xy", 2) != 2) return 2;
        close(q[1]);
        // Two bytes are available and three are wanted, so the end of the pipe arrives one byte
        // early.
        TOOL_ReadExact(q[0], b, 3);
        return 0;
    };
    AppletResult r = RunApplet(exact, {"exact"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "update: short read\n");
}

} // namespace
