/*
 * Checks how command-line words become an UpdateRequest, and the helpers around that step: the
 * value-option query, the address checks and the words appended for a relaunch. Most cases go as a
 * line through Parse, which splits it and hands the words to ParseWords; tests that need exact or
 * very long words call ParseWords directly. The parser's result, the filled request and the text
 * of unknown words come back together in one record. The fixture sets up the platform once
 * beforehand, because the supported image kinds depend on it.
 */
#include "front/cmdline.h"
#include "base/platform.h"
#include "base/text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Parsed {
    int ret;
    UpdateRequest r;
    std::string unknown;
};

// Splits at white space, so a word that is empty or holds a blank cannot be made this way; such
// input needs ParseWords.
std::vector<std::string> Split(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// Parses "update" followed by the words.
Parsed ParseWords(const std::vector<std::string>& words)
{
    // The pointers refer to the caller's strings, which outlive the parse call. The closing null
    // is not counted in argc.
    std::vector<const char*> argv{"update"};
    for (const std::string& w : words) argv.push_back(w.c_str());
    argv.push_back(nullptr);
    Parsed p{};
    char unknown[UPDATE_UNKNOWN_WORDS_SIZE] = "";
    p.ret = UPDATE_ParseCmdLine(static_cast<int>(argv.size() - 1), argv.data(), &p.r, unknown);
    // Copies the text out of the local buffer, which ends with this function.
    p.unknown = unknown;
    return p;
}

Parsed Parse(const std::string& line)
{
    return ParseWords(Split(line));
}

class CmdLineTest : public ::testing::Test {
protected:
    // Runs once for the suite. The expected masks rely on the platform chosen here, whose
    // supported mask is 0xff.
    static void SetUpTestSuite() { ASSERT_EQ(PLATFORM_Init(nullptr), 0); }
};

// What a line must give; the defaults of an update request unless a case says otherwise.
struct Want {
    const char* line;
    int ret = 0;
    uint16_t UpdateType = 0x040;
    uint16_t InfoAction = 30;
    uint16_t TransType = 0;
    int16_t RebootFlag = 1;
    uint16_t ForceFlag = 0;
    uint16_t PathFlag = 0;
    int16_t FixFlag = 0;
    int16_t FixValue = 0;
    const char* unknown = "";
};

// Fields a case does not name are still compared with their defaults, so each case also proves
// that its words change nothing else. For "-version all" the information word clears the type to 0
// and "all" then adds 0x0a3; in the opposite order the clearing comes last and leaves 0. In "-wait
// -local /mnt/usb all" the later -local sets the reboot flag back to 1.
TEST_F(CmdLineTest, WordsInOrderOnPlatform8)
{
    // The masks are sums of bits: u-boot 0x004, config 0x008, activex 0x020, program 0x002 and
    // uImage 0x001 make 0x02f, and the default 0x040 brings that to 0x06f. A bare 0 or 1 sets
    // FixValue but leaves FixFlag alone; only -fix raises the flag.
    const Want cases[] = {
        {.line = "-tftp 192.168.1.10 all", .UpdateType = 0x0e3},
        {.line = "-local /mnt/usb all", .UpdateType = 0x0e3, .TransType = 3, .PathFlag = 1},
        {.line = "-tftp 10.0.0.1 program -wait -force", .UpdateType = 0x042, .RebootFlag = 0, .ForceFlag = 1},
        {.line = "-tftp 10.0.0.1 u-boot.bin config.img activex.img program.img uImage", .UpdateType = 0x06f},
        {.line = "-tftp 10.0.0.1 uboot config activex", .UpdateType = 0x06c},
        {.line = "-mycloud http://h/Program.bin all", .UpdateType = 0x0e3, .TransType = 5},
        // kinds outside the supported mask 0xff add nothing
        {.line = "-tftp 10.0.0.1 slaveuboot slavekernel slaveprogram tvconfig.img"},
        // information words
        {.line = "-version", .UpdateType = 0, .InfoAction = 20},
        {.line = "-ver", .UpdateType = 0, .InfoAction = 20},
        {.line = "-innerversion", .UpdateType = 0, .InfoAction = 0},
        {.line = "-i", .UpdateType = 0, .InfoAction = 0},
        {.line = "-h", .UpdateType = 0, .InfoAction = 30},
        {.line = "all -version", .UpdateType = 0, .InfoAction = 20},
        {.line = "-version all", .UpdateType = 0x0a3, .InfoAction = 20},
        {.line = "-v -help", .UpdateType = 0, .InfoAction = 30},
        {.line = "-tftp 10.0.0.1 all -loop", .UpdateType = 0x0a3},
        // later words win
        {.line = "-tftp 1.2.3.4 all -wait -reboot", .UpdateType = 0x0e3, .RebootFlag = 1},
        {.line = "-tftp 1.2.3.4 all -reboot -w", .UpdateType = 0x0e3, .RebootFlag = 0},
        {.line = "-wait -local /mnt/usb all", .UpdateType = 0x0e3, .TransType = 3, .RebootFlag = 1, .PathFlag = 1},
        {.line = "-local /mnt/usb all -wait", .UpdateType = 0x0e3, .TransType = 3, .RebootFlag = 0, .PathFlag = 1},
        {.line = "-ftp 1.2.3.4 all -tftp 5.6.7.8", .UpdateType = 0x0e3, .TransType = 0},
        // values are never examined as words
        {.line = "-tftp -ftp all", .UpdateType = 0x0e3, .TransType = 0},
        {.line = "-tftp 1.2.3.4 all -path -version", .UpdateType = 0x0e3, .PathFlag = 1},
        {.line = "-tftp 1.2.3.4 all -u -loop -p -wait", .UpdateType = 0x0e3},
        // the fix action and its value
        {.line = "-fix 1", .FixFlag = 1, .FixValue = 1},
        {.line = "-fix 0", .FixFlag = 1, .FixValue = 0},
        {.line = "-tftp 1.2.3.4 all 1", .UpdateType = 0x0e3, .FixValue = 1},
        {.line = "-tftp 1.2.3.4 1 all 0", .UpdateType = 0x0e3, .FixValue = 0},
        // unknown words are kept and parsing goes on
        {.line = "-tftp 1.2.3.4 all -frobnicate 2", .ret = -1, .UpdateType = 0x0e3, .unknown = "-frobnicate 2 "},
        {.line = "-web 1.2.3.4 all", .ret = -1, .UpdateType = 0x0e3, .unknown = "-web 1.2.3.4 "},
        {.line = "-tftp 1.2.3.4 ALL", .ret = -1, .unknown = "ALL "},
        // a value option as the last word has no value and is not understood
        {.line = "-tftp 1.2.3.4 all -path", .ret = -1, .UpdateType = 0x0e3, .unknown = "-path "},
        {.line = "all -local", .ret = -1, .UpdateType = 0x0e3, .unknown = "-local "},
    };
    for (const Want& c : cases) {
        SCOPED_TRACE(c.line);
        Parsed p = Parse(c.line);
        EXPECT_EQ(p.ret, c.ret);
        EXPECT_EQ(p.r.UpdateType, c.UpdateType);
        EXPECT_EQ(p.r.InfoAction, c.InfoAction);
        EXPECT_EQ(p.r.TransType, c.TransType);
        EXPECT_EQ(p.r.RebootFlag, c.RebootFlag);
        EXPECT_EQ(p.r.ForceFlag, c.ForceFlag);
        EXPECT_EQ(p.r.PathFlag, c.PathFlag);
        EXPECT_EQ(p.r.FixFlag, c.FixFlag);
        EXPECT_EQ(p.r.FixValue, c.FixValue);
        EXPECT_EQ(p.unknown, c.unknown);
    }
}

TEST_F(CmdLineTest, ValuesLandInTheirFields)
{
    Parsed p = Parse("-ftp 10.0.0.1 all -username operator");
    EXPECT_STREQ(p.r.remote, "10.0.0.1");
    EXPECT_STREQ(p.r.user, "operator");
    EXPECT_STREQ(p.r.password, UPDATE_DEFAULT_FTP_PASSWORD);

    // Option letters are case-sensitive: -P takes the path and -p the password. With the program
    // name this line has ten arguments, the most that a line starting with -tftp may have.
    p = Parse("-tftp 10.0.0.1 all -P /srv/fw -p s3cret -u bob");
    EXPECT_STREQ(p.r.path, "/srv/fw");
    EXPECT_STREQ(p.r.password, "s3cret");
    EXPECT_STREQ(p.r.user, "bob");
    EXPECT_STREQ(p.r.url, "");

    p = Parse("-tftp -ftp all");
    EXPECT_STREQ(p.r.remote, "-ftp");
    p = Parse("-tftp 1.2.3.4 all -path -version");
    EXPECT_STREQ(p.r.path, "-version");

    // The cloud address has a field of its own, so remote stays empty and the user keeps its
    // default.
    p = Parse("-mycloud https://dl.example/fw/Program.bin all");
    EXPECT_STREQ(p.r.url, "https://dl.example/fw/Program.bin");
    EXPECT_STREQ(p.r.remote, "");
    EXPECT_STREQ(p.r.user, "admin");
}

// The start line hides or shows the word after a value option; it stays
// right only while UPDATE_IsValueOption names exactly the words whose next
// word the parser takes.
TEST_F(CmdLineTest, ValueOptionsAreTheWordsThatTakeTheNextWord)
{
    const char* words[] = {"-version", "-ver", "-v", "-i", "-innerversion", "-d", "-debug", "-help", "-h",
                           "-tftp", "-ftp", "-local", "-mycloud", "-web", "-check", "-c", "-reboot", "-r",
                           "-wait", "-w", "-force", "-f", "-path", "-P", "all", "program", "-loop", "-u",
                           "-username", "-p", "-password", "-fix", "0", "1", "-x", "--password"};
    for (const char* w : words) {
        // "all" comes first because it has no count rule; with -tftp in front, three arguments
        // would be refused before any word was read. The parser does not know zz9, so it shows up
        // among the unknown words unless the word before it took it as a value. An unknown word
        // such as -x takes nothing, and zz9 is then reported as well.
        Parsed p = ParseWords({"all", w, "zz9"});
        const bool taken = p.unknown.find("zz9") == std::string::npos;
        EXPECT_EQ(UPDATE_IsValueOption(w), taken) << w;
    }
    struct Shown {
        const char* word;
        UpdateValueShown shown;
    };
    const Shown cases[] = {
        {"-p", UpdateValueShown::Hidden},       {"-password", UpdateValueShown::Hidden},
        {"-mycloud", UpdateValueShown::Address}, {"-tftp", UpdateValueShown::Plain},
        {"-local", UpdateValueShown::Plain},     {"-u", UpdateValueShown::Plain},
        {"-P", UpdateValueShown::Plain},
    };
    for (const Shown& c : cases) {
        UpdateValueShown shown = UpdateValueShown::Plain;
        ASSERT_TRUE(UPDATE_IsValueOption(c.word, &shown)) << c.word;
        EXPECT_EQ(shown, c.shown) << c.word;
    }
}

TEST_F(CmdLineTest, ValuesAreCutToTheirFields)
{
    // Longer than the largest limit tested here, the 511 characters of the path.
    const std::string longText(700, 'x');
    // Overlong values are shortened, not refused: of the 40 digits the first 31 remain. The word
    // "all" also brings the short lines below up to the four arguments that -mycloud needs.
    Parsed p = ParseWords({"-ftp", std::string(40, '1'), "all", "-u", longText, "-p", longText});
    EXPECT_EQ(std::string(p.r.remote), std::string(31, '1'));
    EXPECT_EQ(strlen(p.r.user), 31u);
    EXPECT_EQ(strlen(p.r.password), 31u);
    p = ParseWords({"-local", longText, "all"});
    EXPECT_EQ(strlen(p.r.path), 511u);
    p = ParseWords({"-mycloud", longText, "all"});
    EXPECT_EQ(strlen(p.r.url), 255u);
}

// The defaults are written before the count is checked, so even a refused line leaves none of the
// old content behind. UpdateType ends as 0 and not 0x040, because that bit is added only after the
// count has passed.
TEST_F(CmdLineTest, DefaultsReplaceWhatTheRecordHeld)
{
    std::vector<const char*> argv{"update", "-fix", nullptr}; // breaks the count rule
    UpdateRequest r{};
    UPDATE_CopyText(r.remote, "9.9.9.9");
    UPDATE_CopyText(r.user, "old");
    r.UpdateType = 0x7;
    r.RebootFlag = 0;
    char unknown[UPDATE_UNKNOWN_WORDS_SIZE] = "";
    // The count of 2 covers the program name and -fix; a line starting with -fix needs exactly 3.
    EXPECT_EQ(UPDATE_ParseCmdLine(2, argv.data(), &r, unknown), -1);
    EXPECT_EQ(r.UpdateType, 0);
    EXPECT_EQ(r.InfoAction, 30);
    EXPECT_EQ(r.RebootFlag, 1);
    EXPECT_EQ(r.FixFlag, 0); // nothing parsed
    EXPECT_STREQ(r.remote, "");
    EXPECT_STREQ(r.user, "admin");
    EXPECT_STREQ(unknown, "");
}

// The limits count the program name and are chosen by the first word alone. Both sides of each
// limit are tried: -tftp is refused at 3, accepted from 4 to 10 and refused again at 11.
TEST_F(CmdLineTest, ArgumentCountRules)
{
    struct Case {
        std::string first;
        int minArgc;
        int maxArgc; // 0: no upper limit
    } cases[] = {
        {"-tftp", 4, 10}, {"-ftp", 4, 14}, {"-mycloud", 4, 10},
        {"-local", 3, 0}, {"-web", 3, 0},  {"-fix", 3, 3},
    };
    for (const Case& c : cases) {
        for (int argc = 2; argc <= 20; ++argc) {
            // fillers that change nothing, so only the count can refuse the line
            std::vector<std::string> words{c.first};
            while (static_cast<int>(words.size()) + 1 < argc)
                words.push_back(words.size() == 1 && c.first != "-fix" ? "1.2.3.4" : "1");
            bool allowed = argc >= c.minArgc && (c.maxArgc == 0 || argc <= c.maxArgc);
            Parsed p = ParseWords(words);
            SCOPED_TRACE(c.first + " argc " + std::to_string(argc));
            if (!allowed) {
                EXPECT_EQ(p.ret, -1);
                EXPECT_EQ(p.r.UpdateType, 0); // stopped before the first-stage bit
                // An empty text shows that the refusal came before any word was examined.
                EXPECT_EQ(p.unknown, "");
            } else if (c.first != "-web") {
                EXPECT_EQ(p.ret, 0);
            } else {
                // -web has a count rule but is not a known word, so both failures return -1. Only
                // the unknown text tells them apart: it is filled here and empty when the count
                // was wrong.
                EXPECT_EQ(p.ret, -1);
                EXPECT_EQ(p.unknown.rfind("-web ", 0), 0u);
            }
        }
    }
    // a first word without a rule is not counted
    EXPECT_EQ(Parse("-reboot").ret, 0);
}

TEST_F(CmdLineTest, UnknownWordTextStaysWithinItsBytes)
{
    std::vector<std::string> words{"all"};
    for (int i = 0; i < 200; ++i) words.push_back("-w" + std::to_string(i * 7919));
    words.push_back(std::string(600, 'z')); // never fits
    Parsed p = ParseWords(words);
    EXPECT_EQ(p.ret, -1);
    EXPECT_LT(p.unknown.size(), UPDATE_UNKNOWN_WORDS_SIZE);
    // The text holds at most 511 characters. The first 13 words take 99 with their blanks, and 45
    // more of 9 each bring it to 504; the next needs 9 and only 7 are left. Dropping whole words
    // therefore leaves a small gap but no cut word.
    EXPECT_GT(p.unknown.size(), 500u);
    EXPECT_EQ(p.unknown.rfind("-w0 -w7919 ", 0), 0u);
    EXPECT_EQ(p.unknown.back(), ' ');
    // only whole words: each kept word is one of those given
    std::istringstream in(p.unknown);
    for (std::string w; in >> w;) EXPECT_EQ(w.rfind("-w", 0), 0u) << w;

    // a word too long to fit is dropped, a later one that fits is kept
    p = ParseWords({"all", std::string(511, 'y'), "-later"});
    // With its blank the long word needs 512 characters, one too many. It is dropped without
    // closing the text to the words after it.
    EXPECT_EQ(p.unknown, "-later ");
    p = ParseWords({"all", std::string(510, 'y')});
    // One character less, and word and blank fill the 511 exactly.
    EXPECT_EQ(p.unknown, std::string(510, 'y') + " ");
}

TEST_F(CmdLineTest, AddressShapeAndItsMessages)
{
    struct Case {
        const char* address;
        int ret;
        const char* console;
    } cases[] = {
        {"1.2.3.4", 0, ""},
        {"999.0.0.1", 0, ""},
        {"192.168.100.254", 0, ""},
        {"1..2.3", -1, "ip address  error(j)\n"},
        {".1.2.3", -1, "ip address  error(j)\n"},
        {"1234.1.1.1", -1, "ip address  error(j)\n"},
        {"1.2.3", -1, "ip address  error(i)\n"},
        {"1.2.3.4.", -1, "ip address  error(i)\n"},
        {"1.2.3.4567", -1, "ip address  error(i)\n"},
        {"1.2.3.4.5", -1, "ip address  error(i)\n"},
        {"", -1, "ip address  error(i)\n"},
        {"nvr.local", -1, ""},
        {"1.2.3.4 ", -1, ""},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        int ret = UPDATE_CheckIpFormat(c.address);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(ret, c.ret) << c.address;
        EXPECT_EQ(out, c.console) << c.address;
    }
}

// The remote address matters only to TFTP and FTP; local and cloud requests pass without one. A
// plain "all" keeps the default transfer 0, which is TFTP, and with no address it gets the usage
// text. The last case has 32 characters, so the parser has already cut the final 0 when the
// message prints the address.
TEST_F(CmdLineTest, RemoteCheckByTransfer)
{
    struct Case {
        const char* line;
        int ret;
        const char* console; // start of what is printed
    } cases[] = {
        {"-tftp 10.0.0.1 all", 0, ""},
        {"-local /mnt all", 0, ""},
        {"-mycloud http://h/p all", 0, ""},
        {"all", -1, "Update " UPDATE_VERSION_TEXT "\nupdate software of device.\n"},
        {"-ftp nvr.local all", -1, "invalid remote address: nvr.local\n"},
        {"-tftp 1..2.3 all", -1, "ip address  error(j)\ninvalid remote address: 1..2.3\n"},
        {"-tftp 1234567890.1234567890.1234567890 all", -1,
         "ip address  error(j)\ninvalid remote address: 1234567890.1234567890.123456789\n"},
    };
    for (const Case& c : cases) {
        Parsed p = Parse(c.line);
        testing::internal::CaptureStdout();
        int ret = UPDATE_CheckRemote(&p.r);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(ret, c.ret) << c.line;
        // Compares only the beginning, since the usage text continues past what the case lists.
        EXPECT_EQ(out.substr(0, strlen(c.console)), c.console) << c.line;
        // An empty beginning matches any output, so silence has to be checked separately.
        if (c.console[0] == '\0') {
            EXPECT_EQ(out, "") << c.line;
        }
    }
    // the reserved codes: 2 reads like local, 4 like TFTP
    UpdateRequest r{};
    // The request is otherwise zeroed and its address is empty, so the result depends on whether
    // the code requires an address.
    r.TransType = 2;
    EXPECT_EQ(UPDATE_CheckRemote(&r), 0);
    r.TransType = 4;
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_CheckRemote(&r), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Usage:"), std::string::npos);
}

// The type must equal one relaunch value exactly. 0x0a3 gives "all ", but 0x0e3, the same set with
// 0x040 still in it, matches nothing. When nothing matches, noFallback decides: 1 appends nothing
// and 0 appends "all ".
TEST_F(CmdLineTest, RelaunchWords)
{
    struct Case {
        uint32_t type;
        int noFallback;
        const char* word;
    } cases[] = {
        {0x001, 1, "uImage "},      {0x002, 1, "program "},     {0x004, 1, "uboot "},
        {0x008, 1, "config "},      {0x020, 1, "activex "},     {0x100, 1, "slaveuboot "},
        {0x200, 1, "slavekernel "}, {0x400, 1, "slaveprogram "}, {0x0a3, 1, "all "},
        {0x0a3, 0, "all "},         {0x002, 0, "program "},
        // no word of its own: several kinds, or a kind without a relaunch word
        {0x00a, 1, ""},     {0x00a, 0, "all "}, {0x010, 1, ""}, {0x080, 0, "all "},
        {0x800, 1, ""},     {0x0e3, 1, ""},     {0, 0, "all "},
    };
    for (const Case& c : cases) {
        // Starts with text already in place to show that the word is appended and does not replace
        // it.
        char text[64] = "-local /tmp/ ";
        UPDATE_AppendTypeWord(c.type, c.noFallback, text);
        EXPECT_EQ(std::string(text), std::string("-local /tmp/ ") + c.word) << std::hex << c.type;
    }

    struct Mode {
        int force;
        int reboot;
        const char* words;
    } modes[] = {{0, 1, " -r"}, {0, 0, " -w"}, {1, 1, " -f -r"}, {1, 0, " -f -w"}};
    // Each mode word brings its own leading blank and the type word ends in one, so two blanks
    // meet here. Force comes before the reboot choice, and either -r or -w is always written.
    for (const Mode& m : modes) {
        char text[32] = "program ";
        UPDATE_AppendModeWords(m.force, m.reboot, text);
        EXPECT_EQ(std::string(text), std::string("program ") + m.words);
    }

    // Six bytes leave room for three more characters and the terminator, so "program " is cut to
    // "pro". Unlike the unknown-word text, these helpers cut inside a word, and once the buffer is
    // full the mode words add nothing.
    char tiny[6] = "ab";
    UPDATE_AppendTypeWord(0x2, 1, tiny);
    UPDATE_AppendModeWords(1, 0, tiny);
    EXPECT_STREQ(tiny, "abpro");
}

} // namespace
