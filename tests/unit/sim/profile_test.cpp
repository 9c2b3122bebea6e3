// The recorder's profile format, read by its one parser: in process for the
// library's side, and through recorder-profile for the launcher's.
#include "sim_profile_util.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>

namespace {

const char kChips[] = "chip nand type=nand size=0x100000 erasesize=0x20000 writesize=0x800 oobsize=64\n"
                      "chip nor type=nor size=0x40000 erasesize=0x10000 writesize=1\n";

std::string Normalized(const SimProfile& p)
{
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    EXPECT_EQ(SimProfileWrite(f, &p), 0);
    // The stream must be closed before buf and len are used: open_memstream brings them up to date
    // only on a flush or close. The buffer then belongs to the caller, hence the free.
    fclose(f);
    std::string text(buf, len);
    free(buf);
    return text;
}

TEST(ProfileParser, RefusesWhatItDoesNotUnderstandAndSaysWhere)
{
    struct Case {
        std::string text, message;
    };
    // Messages are matched as substrings, so some cases leave out the file and line prefix. For
    // the range case, offset 0xe0000 plus size 0x40000 ends at 0x120000, beyond the 0x100000 bytes
    // of the chip.
    const Case cases[] = {
        {"frobnicate 1\n", "test:1: unknown line: frobnicate"},
        {std::string(kChips) + "chip nand colour=red\n", "test:3: unknown chip key colour"},
        {"chip nand type=flash\n", "type must be nand or nor"},
        {"chip nand type=nand size=1M\n", "size: not a number: 1M"},
        {"chip nand type=nand badblock-query=maybe\n", "badblock-query must be supported or unsupported"},
        {"chip nand type=nand size=0x100000 writesize=0x800\n", "test:1: chip nand has no erasesize"},
        {"chip nand type=nand size=0x100000 erasesize=0 writesize=0x800\n", "must not be 0"},
        {std::string(kChips) + "mtd 64 big chip=nand offset=0 size=0x20000\n", "device number must be below 64"},
        {std::string(kChips) + "mtd 1 x chip=nosuch offset=0 size=0x20000\n", "test:3: mtd 1: no chip nosuch"},
        {std::string(kChips) + "mtd 1 x chip=nand offset=0xe0000 size=0x40000\n", "mtd 1 lies outside chip nand"},
        {std::string(kChips) + "mtd 1 x chip=nand size=0x20000\n", "mtd 1 needs chip=, offset= and size="},
        {std::string(kChips) + "badblock mtd9 0\n", "test:3: badblock: no chip or device mtd9"},
        {"file /.version <<END\nPUB:x\n", "test:1: file /.version: no line END ends it"},
        {"file .version <<END\nEND\n", "expected file /PATH <<TAG"},
        {"include nand8\n", "include is not allowed here"},
        {"platform eight\n", "expected platform N"},
    };
    for (const Case& c : cases) {
        auto p = Parse(c.text);
        EXPECT_EQ(p->result, -1) << c.text;
        EXPECT_NE(p->error.find(c.message), std::string::npos) << c.text << "\ngave: " << p->error;
    }
}

TEST(ProfileParser, LaterLinesChangeOnlyWhatTheySay)
{
    auto p = Parse(std::string(kChips) +
                   "mtd 1 boot chip=nand offset=0 size=0x20000\n"
                   "file /proc/board_type <<END\nOLD\nEND\n"
                   "  # a test profile switches one key of a chip\n"
                   "chip nand badblock-query=unsupported\n"
                   "mtd 1 boot2 chip=nand offset=0x20000 size=0x40000\n"
                   "file /proc/board_type <<EOT\nNEW\n\nEOT\n");
    ASSERT_EQ(p->result, 0) << p->error;
    const SimChip& nand = p->profile->chips[0];
    EXPECT_TRUE(nand.nand);
    EXPECT_TRUE(nand.badQueryUnsupported);
    EXPECT_EQ(nand.erasesize, 0x20000u) << "kept from the first chip line";
    EXPECT_EQ(nand.writesize, 0x800u);
    EXPECT_EQ(nand.oobsize, 64u);
    // Devices are indexed by their number, not by order of appearance: this is the only device in
    // the profile and it sits at index 1.
    const SimMtd& m = p->profile->mtds[1];
    EXPECT_STREQ(m.name, "boot2");
    EXPECT_EQ(m.offset, 0x20000u);
    EXPECT_EQ(m.size, 0x40000u);
    // The second body replaces the first for the same path, even though its end tag differs.
    ASSERT_EQ(p->profile->nfiles, 1);
    const SimFile* f = SimProfileFile(p->profile.get(), "/proc/board_type");
    ASSERT_NE(f, nullptr);
    // The length bounds the body, which points into the parsed text. The blank line belongs to it,
    // the tag line does not.
    EXPECT_EQ(std::string(f->body, f->len), "NEW\n\n");
}

TEST(ProfileParser, PlacesBadBlocksOnTheirChip)
{
    auto p = Parse(std::string(kChips) +
                   "mtd 2 data chip=nand offset=0x40000 size=0x80000\n"
                   "badblock nand 0x60010\n"
                   "badblock mtd2 0x20000\n"
                   "badblock /dev/mtd2 0x0\n");
    ASSERT_EQ(p->result, 0) << p->error;
    const SimBadList& bad = p->profile->bad;
    // The first two lines name the same block, 0x60000 directly and 0x40000 + 0x20000 through
    // mtd2, and both entries are kept.
    ASSERT_EQ(bad.n, 3);
    EXPECT_EQ(bad.e[0].offset, 0x60000u) << "rounded down to its erase block";
    EXPECT_EQ(bad.e[1].offset, 0x60000u) << "a device offset counts from the device's start";
    EXPECT_EQ(bad.e[2].offset, 0x40000u);

    // The state directory's lines: comments and unknown places are passed over.
    SimBadList more = bad;
    // Two of the four lines add an entry, taking the count from 3 to 5. The mtd2 line lands at
    // 0x40000 + 0x40000 = 0x80000 on the chip. An unknown place is an error in a profile but not
    // here.
    char lines[] = "# more\nmtd2 0x40000\nnosuch 0\nnor 0x10000\n";
    SimBadListAddLines(p->profile.get(), &more, lines);
    ASSERT_EQ(more.n, 5);
    EXPECT_EQ(more.e[3].chip, 0);
    EXPECT_EQ(more.e[3].offset, 0x80000u);
    EXPECT_EQ(more.e[4].chip, 1);
    EXPECT_EQ(more.e[4].offset, 0x10000u);
}

std::string ReadText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(ProfileParser, TheNormalizedFormReadsAsTheProfile)
{
    // Parse allows no includes, so ubi8, which includes nand8, cannot be used here.
    for (const char* name : {"nand8", "nor3"}) {
        // The added lines come last because they refer to a device and a chip the profile has to
        // define first. The second letter of the name tells nand8 from nor3.
        auto raw = Parse(ReadText(std::string(UPDATE_SOURCE_DIR "/sim/profiles/") + name) +
                         "badblock mtd5 0x20000\nchip " + (name[1] == 'a' ? "nand" : "nor") +
                         " badblock-query=unsupported\n");
        ASSERT_EQ(raw->result, 0) << name << ": " << raw->error;
        const std::string once = Normalized(*raw->profile);
        auto again = Parse(once);
        ASSERT_EQ(again->result, 0) << name << ": " << again->error << "\n" << once;
        // Writing the reread profile must give the same text again, so anything lost or reordered
        // on the way through the parser shows up as a difference.
        EXPECT_EQ(Normalized(*again->profile), once) << name;
        EXPECT_EQ(again->profile->platform, raw->profile->platform);
        EXPECT_EQ(again->profile->bad.n, 1);
        EXPECT_TRUE(again->profile->chips[0].badQueryUnsupported);
        EXPECT_EQ(again->profile->nfiles, raw->profile->nfiles);
    }
}

// recorder-profile, the launcher's reader: exit status and output.
struct ToolRun {
    int status;
    std::string out;
};

ToolRun Tool(const std::string& args)
{
    // The shell merges stderr into the pipe, so error messages and normal output arrive in one
    // string.
    const std::string command = std::string(RECORDER_PROFILE_TOOL) + " " + args + " 2>&1";
    FILE* p = popen(command.c_str(), "r");
    std::string out;
    char buf[4096];
    for (size_t n; p && (n = fread(buf, 1, sizeof buf, p)) > 0;)
        out.append(buf, n);
    int status = p ? pclose(p) : -1;
    // pclose returns a wait status, not an exit code. A failed popen, or an end other than a
    // normal exit, is reported as -1, which no test expects.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

class ProfileTool : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Process id and test name keep tests that run at the same time out of each other's
        // directory.
        dir_ = std::filesystem::temp_directory_path() /
               ("profile-tool-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_ / "mine");
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    void Write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }
    // Ends in a space so that a profile name or path can be appended directly.
    std::string Profiles() const { return "--profiles " UPDATE_SOURCE_DIR "/sim/profiles "; }
    std::filesystem::path dir_;
};

TEST_F(ProfileTool, IncludesFromTheProfilesFolderAndBesideTheIncludingFile)
{
    // "nand8" beside mine/top shadows the recorder's own nand8; "ubi8" is
    // the recorder's, which includes its own nand8.
    Write("mine/nand8", "platform 5\nfile /proc/board_type <<END\nMINE\nEND\n");
    // Order matters: the later nand8 overrides the platform that ubi8 brought in, and the last
    // line changes one key of a chip that must already be complete. That chip can only come from
    // the nand8 that ubi8 includes, since mine/nand8 defines none.
    Write("mine/top", "include ubi8\ninclude nand8\nchip nand oobsize=0x10\n");
    ToolRun r = Tool("normalize " + Profiles() + (dir_ / "mine/top").string());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\nplatform 5\n"), std::string::npos) << r.out;
    // The trailing space stops a longer number such as 0x100 from matching.
    EXPECT_NE(r.out.find("oobsize=0x10 "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("file /proc/board_type <<END\nMINE\nEND\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("rootfstype=ubifs"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("include"), std::string::npos) << r.out;

    r = Tool("resolve " + Profiles() + "nor3");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, UPDATE_SOURCE_DIR "/sim/profiles/nor3\n");
}

TEST_F(ProfileTool, RefusesMissingDeepAndBrokenProfiles)
{
    ToolRun r = Tool("normalize " + Profiles() + "nosuch");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "recorder: no profile 'nosuch'\n");

    // A profile that includes itself is stopped by the nesting limit.
    Write("mine/loop", "include loop\n");
    r = Tool("normalize " + Profiles() + (dir_ / "mine/loop").string());
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.out.find("includes nest too deep"), std::string::npos) << r.out;

    Write("mine/typo", "include nand8\nchip nand erasesise=0x20000\n");
    r = Tool("normalize " + Profiles() + (dir_ / "mine/typo").string());
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.out.find("mine/typo:2: unknown chip key erasesise"), std::string::npos) << r.out;

    Write("mine/gone", "include absent\n");
    r = Tool("normalize " + Profiles() + (dir_ / "mine/gone").string());
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.out.find("mine/gone:1: no profile 'absent'"), std::string::npos) << r.out;

    // More than the flash library reads.
    Write("mine/big", "include nand8\nfile /var/big <<END\n" + std::string(70000, 'x') + "\nEND\n");
    r = Tool("normalize " + Profiles() + (dir_ / "mine/big").string());
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.out.find("the normalized profile has more than 65536 bytes"), std::string::npos) << r.out;

    // A normalized profile takes no includes.
    Write("conf", "include nand8\n");
    r = Tool("platform " + (dir_ / "conf").string());
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.out.find("include is not allowed here"), std::string::npos) << r.out;
}

TEST_F(ProfileTool, TellsThePlatform)
{
    for (const char* name : {"nand8", "ubi8", "nor3"}) {
        ToolRun n = Tool("normalize " + Profiles() + name);
        ASSERT_EQ(n.status, 0) << n.out;
        Write("conf", n.out);
        ToolRun r = Tool("platform " + (dir_ / "conf").string());
        EXPECT_EQ(r.status, 0);
        // Only nor3 has an o as its second letter; the other two are platform 8.
        EXPECT_EQ(r.out, name[1] == 'o' ? "3\n" : "8\n") << name;
    }
    // The chip lines alone name no platform, and the tool then prints nothing.
    Write("conf", kChips);
    EXPECT_EQ(Tool("platform " + (dir_ / "conf").string()).out, "");
}

} // namespace
