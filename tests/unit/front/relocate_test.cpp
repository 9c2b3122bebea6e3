// Running from RAM and relocation to the updater a package carries, on a
// nand8 recorder. The carried updater is a small script that writes down the
// command line it was given.
#include "front/relocate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include "acquire/progress_files.h"
#include "base/log.h"
#include "base/names.h"
#include "base/runner.h"
#include "base/text.h"
#include "driver_fixture.h"
#include "front/update.h"

using drivertest::BuildPackage;
using drivertest::PackagePlan;
using testsupport::Contains;
using testsupport::Exists;
using testsupport::ReadFile;

namespace {

class RunFromRamTest : public drivertest::DriverTest {
protected:
    void SetUp() override
    {
        DriverTest::SetUp();
        // A copy left by an earlier test would make the checks for a present or absent copy
        // meaningless.
        unlink(UPDATE_RAM_COPY_PATH);
    }
    // The probe's report line, run from path with the given arguments.
    std::string RunProbe(const std::string& path, std::vector<std::string> args, int* status)
    {
        // The path goes in front as the program to run. The probe prints its arguments from index
        // 1 on, so the path does not show up in the list after "args".
        args.insert(args.begin(), path);
        *status = UPDATE_RunArgv(args, nullptr, dir_.Path("probe.out").c_str());
        return ReadFile(dir_.Path("probe.out"));
    }
    std::string CopyProbe(const std::string& path)
    {
        // The path is handed to cp as one argument, without a shell, because a test below uses
        // blanks and a semicolon in it.
        EXPECT_EQ(UPDATE_RunArgv({"cp", RAM_PROBE, path}), 0) << path;
        return path;
    }
};

TEST_F(RunFromRamTest, TheCopyInRamRunsWithTheSameArguments)
{
    int status = -1;
    std::string out = RunProbe(RAM_PROBE, {"-tftp", "10.0.0.1", "all words"}, &status);
    EXPECT_EQ(status, 0);
    // This line is printed by the copy, not by the file that was started. The copy runs the
    // probe's main from the top, calls UPDATE_RunFromRam again, gets 0 because it is already in
    // place, and then reports. "all words" must still be one argument after the change of program.
    EXPECT_EQ(out, "rc=0 exe=/tmp/memupdate args|-tftp|10.0.0.1|all words\n");
    EXPECT_EQ(ReadFile(UPDATE_RAM_COPY_PATH), ReadFile(RAM_PROBE));
}

TEST_F(RunFromRamTest, AlreadyInRamItStaysWhereItIs)
{
    for (const char* path : {UPDATE_RAM_COPY_PATH, UPDATE_UPDATER_PATH}) {
        CopyProbe(path);
        // The first round leaves the RAM copy behind, so the round for the updater path removes it
        // and can then show that no new one appears. In the first round the copy is the very
        // program to be run and has to stay.
        if (std::string(path) != UPDATE_RAM_COPY_PATH) unlink(UPDATE_RAM_COPY_PATH);
        int status = -1;
        EXPECT_EQ(RunProbe(path, {"all"}, &status), std::string("rc=0 exe=") + path + " args|all\n");
        EXPECT_EQ(status, 0);
        if (std::string(path) != UPDATE_RAM_COPY_PATH) {
            EXPECT_FALSE(Exists(UPDATE_RAM_COPY_PATH));
        }
    }
}

// The executable's path is whatever directory it was put in: it never
// reaches a shell, and it is at most 63 characters long.
TEST_F(RunFromRamTest, ThePathIsAnArgumentOfItsOwnAndHasALimit)
{
    // A shell would split this name at the blanks and at the semicolon, so the probe can only be
    // copied and run if the path travels as a single argument.
    std::string odd = dir_.Path("a b;touch ran");
    mkdir(odd.c_str(), 0755);
    std::string base = odd + "/";
    // Fills the path up to exactly 63 characters: a base of 40 gets 23 times 'p'. The subtraction
    // is unsigned, so base itself must not be longer than 63.
    std::string at63 = base + std::string(63 - base.size(), 'p');
    ASSERT_EQ(at63.size(), 63u);
    CopyProbe(at63);
    int status = -1;
    EXPECT_EQ(RunProbe(at63, {"all"}, &status), "rc=0 exe=/tmp/memupdate args|all\n");
    EXPECT_FALSE(Exists(dir_.Path("a b;touch ran") + "/ran"));
    EXPECT_FALSE(Exists("ran"));

    // Removes the copy made by the run at 63 characters, so that the last check speaks of the
    // longer path only.
    unlink(UPDATE_RAM_COPY_PATH);
    std::string at64 = CopyProbe(at63 + "q");
    std::string out = RunProbe(at64, {"all"}, &status);
    // The probe exits with rc & 0xff, which turns -1 into 255.
    EXPECT_EQ(status, 255);
    // One character over the limit and no copy is made. The call returns to the probe, which goes
    // on from its original place and therefore reports its own path and unchanged arguments.
    EXPECT_EQ(out, "read update link failed, error: File name too long\nrc=-1 exe=" + at64 + " args|all\n");
    EXPECT_FALSE(Exists(UPDATE_RAM_COPY_PATH));
}

// Each test puts a package into pkgDir_, calls RelocateUpdate or UPDATE_Main, and learns from
// argsFile_ whether the carried updater ran and with which words. The script exits with 3, a
// status unlike the 0 and -1 of the updater's own results, so a 3 coming back can be told apart as
// the script's.
class RelocateTest : public drivertest::DriverTest {
protected:
    void SetUp() override
    {
        DriverTest::SetUp();
        // Must be gone before each test, since one of them checks that a refused package leaves no
        // updater here.
        unlink(UPDATE_UPDATER_PATH);
        pkgDir_ = dir_.Path("usb");
        mkdir(pkgDir_.c_str(), 0755);
        argsFile_ = dir_.Path("relaunched");
        // The package's updater: it writes down its arguments, one a line.
        updater_ = "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + argsFile_ + "\nexit 3\n";
    }
    UpdateRequest LocalRequest(uint16_t type) { return drivertest::LocalRequest(pkgDir_, type); }
    // One line is one argument, so a word with a blank in it would come back whole. The shell's
    // "$@" leaves out the script's own name; the "update" at the head of the expected lists is
    // therefore a real argument that follows the program name.
    std::vector<std::string> Relaunched() const
    {
        std::vector<std::string> words;
        std::istringstream in(ReadFile(argsFile_));
        for (std::string w; std::getline(in, w);) words.push_back(w);
        return words;
    }

    std::string pkgDir_;
    // Written by the script alone, so its absence shows that the carried updater did not run.
    std::string argsFile_;
    std::string updater_;
};

TEST_F(RelocateTest, TheCarriedUpdaterGetsTheWordsAndItsStatusIsTheResult)
{
    ASSERT_TRUE(BuildPackage(pkgDir_, PackagePlan().Updater(updater_)));
    // Each case gives the request's fields and the command line to be built from them. A force
    // flag of 1 adds "-f" and a reboot flag of 0 adds "-w"; the opposite values add nothing. The
    // unknown words arrive as one text with a blank after each, "-future x ", and must come out as
    // separate arguments, ahead of the closing "-loop".
    struct Case {
        uint16_t type;
        uint16_t force;
        int16_t reboot;
        const char* unknown;
        std::vector<std::string> words;
    } cases[] = {
        {UPDATE_TYPE_PROGRAM | UPDATE_TYPE_FIRST_STAGE, 1, 0, "-future x ",
         {"update", "-local", pkgDir_ + "/", "program", "-f", "-w", "-future", "x", "-loop"}},
        {UPDATE_TYPE_ALL | UPDATE_TYPE_FIRST_STAGE, 0, 1, "-future ",
         {"update", "-local", pkgDir_ + "/", "all", "-future", "-loop"}},
        // Two kinds have no word of their own.
        {UPDATE_TYPE_PROGRAM | UPDATE_TYPE_CONFIG | UPDATE_TYPE_FIRST_STAGE, 0, 1, "-future ",
         {"update", "-local", pkgDir_ + "/", "-future", "-loop"}},
    };
    for (const Case& c : cases) {
        // Without this a case whose updater did not start would read the words of the case before
        // it.
        unlink(argsFile_.c_str());
        UpdateRequest r = LocalRequest(c.type);
        r.ForceFlag = c.force;
        r.RebootFlag = c.reboot;
        EXPECT_EQ(RelocateUpdate(&r, c.unknown), 3);
        EXPECT_EQ(Relaunched(), c.words);
    }
}

TEST_F(RelocateTest, OverTftpThePackageAndItsSignatureAreFetchedFirst)
{
    std::string root = dir_.Path("tftproot");
    mkdir(root.c_str(), 0755);
    ASSERT_TRUE(BuildPackage(root, PackagePlan().Updater(updater_)));
    testsupport::Process tftpd({"sh", testsupport::ServersDir() + "/start_tftpd.sh", root}, dir_.Path("tftpd.log"));
    // The server starts in a process of its own, so the request has to wait until the port is
    // served. Its log is shown if that does not happen.
    ASSERT_TRUE(testsupport::WaitForUdpPort(69, 10)) << ReadFile(dir_.Path("tftpd.log"));

    UpdateRequest r{};
    r.UpdateType = UPDATE_TYPE_ALL | UPDATE_TYPE_FIRST_STAGE;
    r.TransType = UPDATE_TRANS_TFTP;
    r.RebootFlag = 1;
    UPDATE_CopyText(r.remote, "127.0.0.1");
    EXPECT_EQ(RelocateUpdate(&r, "-future "), 3);
    // The request came in over TFTP, yet the relaunched updater is told "-local /tmp/": it works
    // on the package already fetched and does not load it a second time.
    EXPECT_EQ(Relaunched(), (std::vector<std::string>{"update", "-local", "/tmp/", "all", "-future", "-loop"}));
    EXPECT_EQ(ReadFile(UPDATE_PACKAGE_PATH), ReadFile(root + "/Program.bin"));
    EXPECT_EQ(ReadFile(UPDATE_SIGNATURE_PATH), ReadFile(root + "/Program.bin.sig"));
}

TEST_F(RelocateTest, NothingOfAPackageRunsUnlessItsSignatureHoldsAndItCarriesAnUpdater)
{
    struct Case {
        const char* what;
        PackagePlan plan;
        int result;
    } cases[] = {
        {"unsigned", PackagePlan().Updater(updater_).Unsigned(), -4},
        {"no updater row", PackagePlan(), -1},
    };
    for (const Case& c : cases) {
        // Each case builds into the same directory. A signature from an earlier package must not
        // lie beside an unsigned one, and an old rate file must not supply the 101 expected below.
        unlink((pkgDir_ + "/Program.bin.sig").c_str());
        unlink(UPDATE_RATE_PATH);
        ASSERT_TRUE(BuildPackage(pkgDir_, c.plan)) << c.what;
        UpdateRequest r = LocalRequest(UPDATE_TYPE_ALL | UPDATE_TYPE_FIRST_STAGE);
        EXPECT_EQ(RelocateUpdate(&r, "-future "), c.result) << c.what;
        EXPECT_TRUE(Contains(Log(), "RelocateUpdate failed.")) << c.what;
        EXPECT_EQ(ReadFile(UPDATE_RATE_PATH), "101") << c.what;
        // Neither unpacked nor run: the refusal has to come before the updater is written out.
        EXPECT_FALSE(Exists(UPDATE_UPDATER_PATH)) << c.what;
        EXPECT_FALSE(Exists(argsFile_)) << c.what;
    }
}

TEST_F(RelocateTest, ARequestItCannotServeShowsTheUsage)
{
    UpdateRequest r = LocalRequest(UPDATE_TYPE_ALL);
    r.TransType = 6;
    // Set up before the call, because it catches the usage text that the call prints.
    drivertest::Console console(dir_.Path("console"));
    EXPECT_EQ(RelocateUpdate(&r, ""), -1);
    EXPECT_TRUE(Contains(console.Text(), "Usage: update PROTOCOL"));
}

// An updater started by another one never relocates again: a word it does
// not know ends it.
TEST_F(RelocateTest, ARelaunchedUpdaterFailsOnAWordItDoesNotKnow)
{
    // The package does carry an updater, so the missing argsFile_ further down shows that "-loop"
    // prevented the relocation, not that there was nothing to relocate to.
    ASSERT_TRUE(BuildPackage(pkgDir_, PackagePlan().Updater(updater_)));
    std::string dir = pkgDir_ + "/";
    char* relaunched[] = {const_cast<char*>(UPDATE_UPDATER_PATH), const_cast<char*>("-local"), dir.data(),
                          const_cast<char*>("all"), const_cast<char*>("-future"), const_cast<char*>("-loop"),
                          nullptr};
    std::string out;
    int result;
    {
        drivertest::Console console(dir_.Path("console"));
        result = UPDATE_Main(6, relaunched);
        // Taken out while the console is still being caught; the checks come after the block, so
        // their own messages are not swallowed.
        out = console.Text();
    }
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(Contains(out, "Usage: update PROTOCOL")) << out;
    EXPECT_FALSE(Exists(argsFile_));

    // The same words from an operator go to the package's updater.
    char* first[] = {const_cast<char*>("update"), const_cast<char*>("-local"), pkgDir_.data(),
                     const_cast<char*>("all"), const_cast<char*>("-future"), nullptr};
    // The directory is given without a slash at its end here, and the relaunched updater gets it
    // with one.
    EXPECT_EQ(UPDATE_Main(5, first), 3);
    EXPECT_EQ(Relaunched(), (std::vector<std::string>{"update", "-local", dir, "all", "-future", "-loop"}));
}

} // namespace
