// Manufacturing information, language information and the customisation
// archive on the simulated recorder, with its loadtools and flash_tool.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/statvfs.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "custom/custom_archive.h"
#include "custom/language.h"
#include "custom/manuinfo.h"
#include "base/log.h"
#include "support/support.h"

namespace {

using testsupport::Exists;
using testsupport::ReadFile;
using testsupport::WaitUntil;
using testsupport::WriteFile;

// ASSERT_EQ in a helper returns from the helper alone: a command that fails marks the test as
// failed, but the caller carries on with its next line.
void Shell(const std::string& cmd)
{
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
}

// The order of these lines matters. OLD_MAC_ADDRESS contains the text MAC_ADDRESS and stands
// before it, so a search for the first line holding that key stops at OLD_MAC_ADDRESS.
// DEVICE_SERIAL_NUMBER_2 also holds a shorter key but comes after the real one, so the first match
// is still the right serial number.
const char* const kNvram = "HARDWARE_VERSION:A1\n"
                           "DEVICE_SERIAL_NUMBER:NVR8N16A1000017\n"
                           "OLD_MAC_ADDRESS:00:00:00:00:00:01\n"
                           "MAC_ADDRESS = 00:1a:3f:08:00:17\n"
                           "DEVICE_SERIAL_NUMBER_2:second\n";

// Fixture that gives each test a recorder without earlier calls or forced statuses, empty working
// directories, a known nvram listing and a fresh log capture. The tests then run the real loading
// functions and judge them by what loadtools and flash_tool were called with, what was logged and
// which files are left.
class DeviceCustomTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        testsupport::RequireRecorder();
        state_ = testsupport::RecorderState();
        // The tests number the calls from 1 and compare whole call lists, so records of an earlier
        // test would spoil both. A status file left behind would make a later test's tool fail.
        Shell("rm -rf " + state_ + "/calls/loadtools* " + state_ + "/calls/flash_tool* " + state_ +
              "/loadtools*.status " + state_ + "/flash_tool*.status");
        // The pattern with six question marks matches names with exactly six characters after
        // "custom". custom.zip has four there, so it is listed by itself.
        Shell("rm -rf /tmp/oem /tmp/work /tmp/custom.zip /tmp/cfginfo.txt /tmp/bootlogo_non.gz "
              "/tmp/res_compress.tar.gz /tmp/manuinfo.txt /tmp/res.zip /var/log/update.log /tmp/busybox "
              "/tmp/update_rate.log /tmp/custom??????");
        // /tmp/work is where archives are staged. Its oem directory must exist before MakeArchive
        // can put symbolic links into it, because symlink() makes no directories.
        Shell("mkdir -p /tmp/oem /tmp/work/oem");
        WriteFile("/proc/nvram", kNvram);
        log_.emplace(UPDATE_LOG_PATH);
    }
    void TearDown() override { log_.reset(); }

    // One line per run of the program, holding its arguments, in the order of the runs.
    static std::vector<std::string> Calls(const std::string& program)
    {
        return testsupport::StateLines("calls/" + program);
    }
    // The content of the file that run n was given, counted from 1. Tests need this copy because
    // some inputs, such as /tmp/cfginfo.txt, are gone by the time the function under test returns.
    static std::string CallCopy(const std::string& program, int n)
    {
        return ReadFile(testsupport::StateFile("calls/" + program + "." + std::to_string(n)));
    }
    // Sets the exit status the simulated program ends with from now on. The name is either a
    // program ("loadtools") or a program and a file ("flash_tool.bootlogo_non.gz"), which lets one
    // file fail while others pass.
    static void SetStatus(const std::string& name, int status)
    {
        WriteFile(testsupport::StateFile(name + ".status"), std::to_string(status) + "\n");
    }
    std::string Log() const { return log_->Text(); }
    // The bracket that closes the line's prefix and the newline are part of the search, so a
    // longer message that merely begins with this text does not count.
    bool Logged(const std::string& message) const { return Log().find("]" + message + "\n") != std::string::npos; }

    std::string state_;
    // Optional so that a test can end one capture and start another on a fresh log, as the test
    // with refused archives does for each case.
    std::optional<testsupport::LogCapture> log_;
};

using Lines = std::vector<std::string>;

TEST_F(DeviceCustomTest, ManuInfoTakesThisDevicesValues)
{
    // MAC_ADDRESS stands here twice to show that each occurrence is replaced. VENDOR and MODEL are
    // not replaced and must come through unchanged and in their places.
    WriteFile(UPDATE_MANUINFO_PATH, "VENDOR:acme\n"
                                    "DEVICE_SERIAL_NUMBER:TEMPLATE\n"
                                    "MAC_ADDRESS:ff:ff:ff:ff:ff:ff\n"
                                    "MODEL:NVR8\n"
                                    "MAC_ADDRESS:ee:ee:ee:ee:ee:ee\n"
                                    "BOARD_SERIAL_NUMBER:TEMPLATE\n");
    EXPECT_EQ(UPDATE_LoadManuInfo(UPDATE_MANUINFO_PATH), 0);
    EXPECT_EQ(Calls("loadtools"), Lines{"/tmp/oem/manuinfoTmp.txt ManuInfo"});
    // The first nvram line that holds the key, as the listing prints it; no
    // BOARD_SERIAL_NUMBER in this listing, so that line stays.
    EXPECT_EQ(CallCopy("loadtools", 1), "VENDOR:acme\n"
                                        "DEVICE_SERIAL_NUMBER:NVR8N16A1000017\n"
                                        "OLD_MAC_ADDRESS:00:00:00:00:00:01\n"
                                        "MODEL:NVR8\n"
                                        "OLD_MAC_ADDRESS:00:00:00:00:00:01\n"
                                        "BOARD_SERIAL_NUMBER:TEMPLATE\n");
    EXPECT_TRUE(Logged("loadtools /tmp/oem/manuinfoTmp.txt ManuInfo"));
}

TEST_F(DeviceCustomTest, ManuInfoAbsentOrRejected)
{
    // SetUp left no manuinfo.txt. That counts as success, with no tool run and no temporary file
    // made.
    EXPECT_EQ(UPDATE_LoadManuInfo(UPDATE_MANUINFO_PATH), 0);
    EXPECT_TRUE(Calls("loadtools").empty());
    EXPECT_FALSE(Exists(UPDATE_MANUINFO_TMP_PATH));

    WriteFile(UPDATE_MANUINFO_PATH, "MODEL:NVR8\n");
    // A status other than 1 or -1 shows that the result is the tool's own exit status, passed
    // through.
    SetStatus("loadtools", 3);
    EXPECT_EQ(UPDATE_LoadManuInfo(UPDATE_MANUINFO_PATH), 3);
    EXPECT_EQ(CallCopy("loadtools", 1), "MODEL:NVR8\n");
}

TEST_F(DeviceCustomTest, LanguageInfoFromTheCapabilityFile)
{
    // Language n is bit n of the support mask. The mask 3 has bits 0 and 1, so the current
    // language 1 is supported. The one number given fills the first of four words and the other
    // three become 0.
    WriteFile(UPDATE_DEVCAP_PATH, "<DevCap><ACustomCfg SupportLanguage=\"3\"/><CurLanguage>1</CurLanguage></DevCap>");
    EXPECT_EQ(UPDATE_LoadLanguageInfo(), 0);
    EXPECT_EQ(Calls("loadtools"), Lines{"/tmp/cfginfo.txt CfgInfo"});
    EXPECT_EQ(CallCopy("loadtools", 1),
              "@@\r\nE_CONFIG_VER:1.00\r\nDEFAULT_LANGUAGE:EN\r\nSUPPORT_LANGUAGE:3,0,0,0\r\n$$\r\n");
    EXPECT_TRUE(Logged("Get xml language default:1, support:3,0,0,0."));
    // The file is a temporary one and must be gone after loading, which is why its content was
    // checked through the tool's copy.
    EXPECT_FALSE(Exists(UPDATE_CFGINFO_PATH));

    // A supported code without a name goes by its number.
    WriteFile(UPDATE_DEVCAP_PATH,
              "<DevCap><ACustomCfg SupportLanguage=\"0,256,0,4026531840\"/><CurLanguage>40</CurLanguage></DevCap>");
    // The mask is four words of 32 bits. Language 40 is 32 + 8, so it needs bit 8 of the second
    // word, which is the 256 given there. The words are written in hexadecimal: 256 becomes 100
    // and 4026531840 becomes f0000000. The latter does not fit a signed 32-bit number, so it also
    // checks that the words are read as unsigned.
    EXPECT_EQ(UPDATE_LoadLanguageInfo(), 0);
    EXPECT_EQ(CallCopy("loadtools", 2),
              "@@\r\nE_CONFIG_VER:1.00\r\nDEFAULT_LANGUAGE:40\r\nSUPPORT_LANGUAGE:0,100,0,f0000000\r\n$$\r\n");
}

TEST_F(DeviceCustomTest, LanguageInfoRefusedWritesNothing)
{
    struct Case {
        const char* xml; // nullptr: no capability file
        const char* message;
    };
    // In the second case language 2 would need bit 2, value 4, while the mask 3 has just bits 0
    // and 1. The third case is well-formed XML with neither of the two settings.
    const Case cases[] = {
        {nullptr, "/var/devcap/devcap.xml inexistence"},
        {"<DevCap><ACustomCfg SupportLanguage=\"3\"/><CurLanguage>2</CurLanguage></DevCap>",
         "Default language(2) is not in support language(3/0/0/0)."},
        {"<DevCap><Other/></DevCap>", "Default and support language are inexistence."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // Without this the file of an earlier case would still be there for a case that wants
        // none.
        remove(UPDATE_DEVCAP_PATH);
        if (c.xml != nullptr) WriteFile(UPDATE_DEVCAP_PATH, c.xml);
        EXPECT_EQ(UPDATE_LoadLanguageInfo(), -1);
        EXPECT_TRUE(Logged(c.message)) << Log();
        EXPECT_FALSE(Exists(UPDATE_CFGINFO_PATH));
    }
    // Nothing clears the call records inside the loop, so this one check after it covers all the
    // cases.
    EXPECT_TRUE(Calls("loadtools").empty());
}

TEST_F(DeviceCustomTest, LanguageInfoRejectedIsStillRemoved)
{
    // Language 0 is bit 0 of the mask 3, so the file is accepted and loadtools is reached; the
    // failure then comes from the forced status.
    WriteFile(UPDATE_DEVCAP_PATH, "<DevCap><ACustomCfg SupportLanguage=\"3\"/><CurLanguage>0</CurLanguage></DevCap>");
    SetStatus("loadtools", 2);
    EXPECT_EQ(UPDATE_LoadLanguageInfo(), 2);
    EXPECT_TRUE(Logged("Failed to load /tmp/cfginfo.txt, 2.")) << Log();
    EXPECT_EQ(Calls("loadtools").size(), 1u);
    EXPECT_FALSE(Exists(UPDATE_CFGINFO_PATH));
    EXPECT_EQ(UPDATE_LoadCfgInfo("/tmp/oem/cfginfo.txt"), 0); // no file, nothing run
    // Still the one call from before: the missing file started no second run.
    EXPECT_EQ(Calls("loadtools").size(), 1u);
}

// A file system without room (here /dev/full behind the file's name): the
// lines never reach the file, so loadtools must not be given it.
TEST_F(DeviceCustomTest, LanguageInfoThatCannotBeWrittenIsNotLoaded)
{
    WriteFile(UPDATE_DEVCAP_PATH, "<DevCap><ACustomCfg SupportLanguage=\"3\"/><CurLanguage>1</CurLanguage></DevCap>");
    // Opening /dev/full works and writing to it fails with "no space left". With buffered output
    // that may show up only when the buffer is flushed or the file is closed, so checking the open
    // alone would miss it.
    ASSERT_EQ(symlink("/dev/full", UPDATE_CFGINFO_PATH), 0);
    EXPECT_EQ(UPDATE_LoadLanguageInfo(), -1);
    EXPECT_TRUE(Logged("Failed to write /tmp/cfginfo.txt.")) << Log();
    EXPECT_TRUE(Calls("loadtools").empty());
    // /dev/full itself exists, so this holds only if the link at the file's name was removed too.
    EXPECT_FALSE(Exists(UPDATE_CFGINFO_PATH));
}

using Entries = std::vector<std::pair<std::string, std::string>>;

// Builds /tmp/custom.zip from files (name, content) and symbolic links
// (name, target) made in /tmp/work, names relative to it.
void MakeArchive(const Entries& files, const Entries& links = {})
{
    // Files come first and links after them, in the order given, and that is the order in which
    // zip is told to add them. The names go to the shell unquoted, so they must not contain spaces
    // or shell characters.
    std::string names;
    for (const auto& [name, content] : files) {
        WriteFile("/tmp/work/" + name, content);
        names += " " + name;
    }
    for (const auto& [name, target] : links) {
        ASSERT_EQ(symlink(target.c_str(), ("/tmp/work/" + name).c_str()), 0) << name;
        names += " " + name;
    }
    // Without --symlinks zip would store the content of the link's target instead of the link. zip
    // adds to an archive that already exists, so the tests rely on SetUp having removed the old
    // one.
    Shell("cd /tmp/work && zip -q --symlinks /tmp/custom.zip" + names);
}

bool IsLink(const std::string& path)
{
    // lstat looks at the name itself; stat would follow the link and report its target, or fail if
    // the target is missing.
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Builds /tmp/custom.zip with tests/unit/custom/make_zip.py (names, links
// and sizes the zip program does not make).
void MakeZip(const std::vector<std::string>& args)
{
    std::string cmd = "python3 " + std::string(UPDATE_SOURCE_DIR) + "/tests/unit/custom/make_zip.py /tmp/custom.zip";
    // Single quotes keep spaces and newlines inside one argument, as the script text for busybox
    // needs. An argument must not contain a single quote itself.
    for (const std::string& a : args) cmd += " '" + a + "'";
    Shell(cmd);
}

// The extraction's private directories left in /tmp.
Lines PrivateDirs()
{
    Lines dirs;
    for (const auto& e : std::filesystem::directory_iterator("/tmp")) {
        std::string name = e.path().filename();
        // The archive shares the prefix of the private directories and has to be left out of the
        // list.
        if (name.rfind("custom", 0) == 0 && name != "custom.zip") dirs.push_back(name);
    }
    return dirs;
}

TEST_F(DeviceCustomTest, ArchiveAppliesEveryPart)
{
    // The two control bytes show that the logo is carried as raw bytes and not as text.
    const std::string logo = "logo bytes\x01\x02";
    const std::string res = "resource archive";
    MakeArchive({{"oem/manuinfo.txt", "DEVICE_SERIAL_NUMBER:TEMPLATE\nMODEL:NVR8\n"},
                 {"oem/cfginfo.txt", "@@\r\nE_CONFIG_VER:1.00\r\n$$\r\n"},
                 {"oem/bootlogo_non.gz", logo},
                 {"oem/res.zip", res},
                 {"oem/readme.txt", "left alone"}});
    EXPECT_EQ(UPDATE_LoadCustom(UPDATE_CUSTOM_ZIP_PATH), 0);

    // The order is part of the check: manufacturing information before configuration. The first
    // goes through the temporary file with this device's serial number filled in, while
    // cfginfo.txt is handed over as extracted.
    EXPECT_EQ(Calls("loadtools"), (Lines{"/tmp/oem/manuinfoTmp.txt ManuInfo", "/tmp/oem/cfginfo.txt CfgInfo"}));
    EXPECT_EQ(CallCopy("loadtools", 1), "DEVICE_SERIAL_NUMBER:NVR8N16A1000017\nMODEL:NVR8\n");
    EXPECT_EQ(CallCopy("loadtools", 2), "@@\r\nE_CONFIG_VER:1.00\r\n$$\r\n");

    EXPECT_EQ(Calls("flash_tool"), (Lines{"w /tmp/bootlogo_non.gz", "w /tmp/res_compress.tar.gz"}));
    EXPECT_EQ(CallCopy("flash_tool", 1), logo);
    // The logo is moved to /tmp before it is written, so it leaves /tmp/oem. res.zip is packed
    // from where it lies and stays.
    EXPECT_FALSE(Exists("/tmp/oem/bootlogo_non.gz"));
    EXPECT_TRUE(Exists("/tmp/oem/res.zip"));
    // The resources go as a gzip-compressed tar archive holding only res.zip.
    std::string packed = testsupport::StateFile("calls/flash_tool.2");
    Shell("tar tzf " + packed + " > /tmp/work/list");
    EXPECT_EQ(ReadFile("/tmp/work/list"), "res.zip\n");
    Shell("tar xzOf " + packed + " res.zip > /tmp/work/res.out");
    EXPECT_EQ(ReadFile("/tmp/work/res.out"), res);
    // Only what the steps use is extracted, each entry into a private
    // directory that is gone afterwards.
    EXPECT_FALSE(Exists("/tmp/oem/readme.txt"));
    // The search stops in the middle of the directory's name because its ending is not fixed.
    EXPECT_TRUE(Log().find("]unzip -o /tmp/custom.zip oem/manuinfo.txt -d /tmp/custom") != std::string::npos) << Log();
    EXPECT_EQ(PrivateDirs(), Lines{});
}

// unzip must never stop to ask, whatever its standard input: here a pipe that
// stays open and never delivers a byte, with every file already extracted.
TEST_F(DeviceCustomTest, ArchiveReplacesExistingFilesWithoutAsking)
{
    MakeArchive({{"oem/cfginfo.txt", "new"}, {"oem/res.zip", "new too"}});
    WriteFile("/tmp/oem/cfginfo.txt", "old");
    WriteFile("/tmp/oem/res.zip", "old");
    int silent[2];
    // This process keeps the write end open, so a read in the child blocks instead of seeing end
    // of file. dup2 clears close-on-exec on the copy, so programs the child starts inherit the
    // pipe as standard input but not the other descriptors.
    ASSERT_EQ(pipe2(silent, O_CLOEXEC), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(silent[0], STDIN_FILENO);
        // The child leaves by _exit so that it does not run the exit handlers or flush the buffers
        // copied from the test program. Assertions made in the child would not reach the parent,
        // so the result travels as the exit status.
        _exit(UPDATE_LoadCustom(UPDATE_CUSTOM_ZIP_PATH) == 0 ? 0 : 1);
    }
    int status = 0;
    bool ended = WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 20);
    if (!ended) {
        // A child that hangs is killed and then waited for, so that no zombie is left. When it
        // ended in time, the polling waitpid has already collected it.
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    // Closed before the assertion below, which may leave the test early.
    close(silent[0]);
    close(silent[1]);
    ASSERT_TRUE(ended) << "the extraction waits for an answer";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(ReadFile("/tmp/oem/cfginfo.txt"), "new");
    EXPECT_EQ(ReadFile("/tmp/oem/res.zip"), "new too");
}

// A link in /tmp named as the resource step's output would have tar write
// its archive over the link's target.
TEST_F(DeviceCustomTest, ResourceArchiveReplacesALinkInItsPlace)
{
    WriteFile("/tmp/work/victim", "a file of the device");
    MakeArchive({{"oem/res.zip", "resources"}});
    ASSERT_EQ(symlink("/tmp/work/victim", "/tmp/res_compress.tar.gz"), 0);
    EXPECT_EQ(UPDATE_LoadCustom(UPDATE_CUSTOM_ZIP_PATH), 0);
    EXPECT_EQ(ReadFile("/tmp/work/victim"), "a file of the device");
    EXPECT_FALSE(IsLink("/tmp/res_compress.tar.gz"));
    EXPECT_EQ(Calls("flash_tool"), Lines{"w /tmp/res_compress.tar.gz"});
    // Besides sparing the target, the step must still have produced a usable archive.
    Shell("tar xzOf " + state_ + "/calls/flash_tool.1 res.zip > /tmp/work/res.out");
    EXPECT_EQ(ReadFile("/tmp/work/res.out"), "resources");
}

// Applied files that are links would hand loadtools or flash_tool any file
// of the device: an archive that holds one is refused whole, and the steps
// take no link they find in /tmp/oem.
TEST_F(DeviceCustomTest, LinkedFilesAreNotApplied)
{
    WriteFile("/tmp/work/secret", "DEVICE_SERIAL_NUMBER:secret\n");
    MakeArchive({}, {{"oem/manuinfo.txt", "/tmp/work/secret"},
                     {"oem/cfginfo.txt", "/tmp/work/secret"},
                     {"oem/bootlogo_non.gz", "/tmp/work/secret"},
                     {"oem/res.zip", "/tmp/work/secret"}});
    // Checks the setup: had the staging made plain files, the refusal below would prove nothing.
    ASSERT_TRUE(IsLink("/tmp/work/oem/res.zip"));
    EXPECT_EQ(UPDATE_LoadCustom(UPDATE_CUSTOM_ZIP_PATH), -1);
    // The message names the first linked entry in the archive's order, which is manuinfo.txt as
    // passed to MakeArchive.
    EXPECT_TRUE(Logged("custom file /tmp/custom.zip refused: entry oem/manuinfo.txt is a symbolic link, "
                       "customisation skipped."))
        << Log();
    for (const char* name : {"manuinfo.txt", "cfginfo.txt", "bootlogo_non.gz", "res.zip"}) {
        EXPECT_FALSE(Exists(std::string("/tmp/oem/") + name)) << name;
    }

    // The refused archive put nothing into /tmp/oem, so the links are placed there by hand and the
    // two steps are called directly, without the archive check in front of them.
    for (const char* name : {UPDATE_LOGO_NAME, UPDATE_RES_NAME}) {
        ASSERT_EQ(symlink("/tmp/work/secret", (std::string("/tmp/oem/") + name).c_str()), 0) << name;
    }
    EXPECT_EQ(UPDATE_LoadLogoFile(UPDATE_LOGO_NAME), -1);
    EXPECT_EQ(UPDATE_LoadResFile(UPDATE_RES_NAME), -1);
    for (const char* name : {UPDATE_LOGO_NAME, UPDATE_RES_NAME}) {
        EXPECT_TRUE(Logged(std::string("/tmp/oem/") + name + " is a symbolic link, not applied.")) << Log();
    }
    EXPECT_TRUE(Calls("loadtools").empty());
    EXPECT_TRUE(Calls("flash_tool").empty());
    EXPECT_EQ(ReadFile("/tmp/work/secret"), "DEVICE_SERIAL_NUMBER:secret\n");
}

TEST_F(DeviceCustomTest, ArchiveWithoutOemEntriesAppliesNothing)
{
    // Two entries have the right names but lie outside oem, and the third lies in oem under a name
    // no step uses. An archive with nothing to apply is a success, not an error.
    MakeArchive({{"manuinfo.txt", "MODEL:NVR8\n"}, {"res.zip", "r"}, {"oem/other.txt", "x"}});
    EXPECT_EQ(UPDATE_LoadCustom(UPDATE_CUSTOM_ZIP_PATH), 0);
    EXPECT_FALSE(Exists("/tmp/manuinfo.txt")); // not extracted at all
    EXPECT_FALSE(Exists("/tmp/oem/other.txt"));
    EXPECT_TRUE(Calls("loadtools").empty());
    EXPECT_TRUE(Calls("flash_tool").empty());
}

TEST_F(DeviceCustomTest, NotAnArchive)
{
    WriteFile(UPDATE_CUSTOM_ZIP_PATH, "this is not a zip archive\n");
    // Runs unzip directly to learn its status for such a file, so the test does not depend on a
    // fixed number. system() returns a wait status, which has to be decoded before it can be
    // compared.
    int unzipStatus = system("unzip /tmp/custom.zip -d /tmp/work >/dev/null 2>&1");
    ASSERT_TRUE(WIFEXITED(unzipStatus));
    ASSERT_NE(WEXITSTATUS(unzipStatus), 0);
    EXPECT_EQ(UPDATE_LoadCustom(UPDATE_CUSTOM_ZIP_PATH), WEXITSTATUS(unzipStatus));
    EXPECT_TRUE(Logged("tar file /tmp/custom.zip failed."));
    EXPECT_TRUE(Calls("loadtools").empty());
    EXPECT_TRUE(Calls("flash_tool").empty());
}

TEST_F(DeviceCustomTest, RejectedLogoStillLetsTheResourcesThrough)
{
    MakeArchive({{"oem/manuinfo.txt", "MODEL:NVR8\n"}, {"oem/bootlogo_non.gz", "logo"}, {"oem/res.zip", "res"}});
    // This status holds for any loadtools run, while the next one fails flash_tool for the logo
    // alone, so the resources can still succeed.
    SetStatus("loadtools", 4);
    SetStatus("flash_tool.bootlogo_non.gz", 1);
    // Failed parts are logged but do not change the result of the whole, which stays 0.
    EXPECT_EQ(UPDATE_LoadCustom(UPDATE_CUSTOM_ZIP_PATH), 0);
    EXPECT_TRUE(Logged("UPDATE_LoadManuInfo failed."));
    EXPECT_TRUE(Logged("UPDATE_LoadLogoFile bootlogo_non.gz failed."));
    EXPECT_FALSE(Logged("UPDATE_LoadLogoFile res.zip failed."));
    EXPECT_EQ(Calls("flash_tool"), (Lines{"w /tmp/bootlogo_non.gz", "w /tmp/res_compress.tar.gz"}));

    SetStatus("flash_tool.res_compress.tar.gz", 5);
    // res.zip is still in /tmp/oem from the run above, so the step can be called alone. Called
    // directly, it returns the tool's status.
    EXPECT_EQ(UPDATE_LoadResFile(UPDATE_RES_NAME), 5);
    // The forced status 1 for the logo is still set, so a result of 0 also shows that flash_tool
    // was not run for the missing file.
    EXPECT_EQ(UPDATE_LoadLogoFile(UPDATE_LOGO_NAME), 0); // moved away by the first run
}

// What the archive could once do to the update: replace its working files in
// /tmp, or write through a link or a path out of its directory. Such an
// archive is refused whole, before anything of it is extracted.
TEST_F(DeviceCustomTest, HostileArchiveIsRefusedAndNothingApplied)
{
    struct Case {
        std::vector<std::string> zip; // make_zip.py's arguments
        std::string why;
    };
    // Each archive also holds an entry that a step would use, so a loader that skipped just the
    // bad entry would leave traces in /tmp/oem or in the call lists. In the last case res.zip and
    // the 256 extra entries make 257, one over the limit.
    const Case cases[] = {
        {{"--file", "oem/manuinfo.txt", "MODEL:NVR8\n", "--file", "busybox", "#!/bin/sh\necho planted\n"},
         "entry busybox would replace /tmp/busybox"},
        {{"--file", "update_rate.log", "100", "--file", "oem/res.zip", "res"},
         "entry update_rate.log would replace /tmp/update_rate.log"},
        {{"--file", "oem/cfginfo.txt", "cfg", "--link", "oem/notes", "/tmp/work/secret"},
         "entry oem/notes is a symbolic link"},
        {{"--file", "oem/res.zip", "res", "--file", "oem/../../tmp/work/secret", "planted"},
         "entry oem/../../tmp/work/secret leaves the directory"},
        {{"--file", "/tmp/work/secret", "planted", "--file", "oem/res.zip", "res"},
         "entry /tmp/work/secret leaves the directory"},
        {{"--file", "oem/res.zip", "res", "--file", "oem/res.zip", "other"}, "entry oem/res.zip appears 2 times"},
        {{"--file", "oem/res.zip", "res", "--many", "256"}, "257 entries, more than 256"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Shell("rm -rf /tmp/oem/* " + state_ + "/calls/*");
        // These files are written again for each case with known content, so that the comparisons
        // below show any replacement.
        WriteFile("/tmp/busybox", "the update's own");
        WriteFile("/tmp/update_rate.log", "30");
        WriteFile("/tmp/work/secret", "a file of the device");
        // The capture is closed, the log removed and a new capture started, in this order, so that
        // a case is judged by its own messages alone.
        log_.reset();
        unlink(UPDATE_LOG_PATH);
        log_.emplace(UPDATE_LOG_PATH);
        MakeZip(c.zip);
        EXPECT_EQ(UPDATE_LoadCustom(UPDATE_CUSTOM_ZIP_PATH), -1);
        EXPECT_TRUE(Logged("custom file /tmp/custom.zip refused: " + c.why + ", customisation skipped.")) << Log();
        EXPECT_EQ(ReadFile("/tmp/busybox"), "the update's own");
        EXPECT_EQ(ReadFile("/tmp/update_rate.log"), "30");
        EXPECT_EQ(ReadFile("/tmp/work/secret"), "a file of the device");
        EXPECT_TRUE(std::filesystem::is_empty("/tmp/oem"));
        EXPECT_TRUE(Calls("loadtools").empty());
        EXPECT_TRUE(Calls("flash_tool").empty());
        EXPECT_EQ(PrivateDirs(), Lines{});
    }
}

// 256 MiB of zeros in an archive of about 250 KB, listed with its size or
// with a size that lies: refused, and /tmp never holds much of it.
TEST_F(DeviceCustomTest, ZipBombIsRefusedWithoutFillingTmp)
{
    const std::string bomb = std::to_string(256 * 1024 * 1024);
    // The second round lists the entry as 1000 bytes. Adding up the listed sizes would let it
    // pass, so the limit has to hold on the bytes that really come out.
    for (const std::vector<std::string>& claim : {std::vector<std::string>{}, std::vector<std::string>{"--claim", "1000"}}) {
        SCOPED_TRACE(claim.empty() ? "listed with its size" : "listed as 1000 bytes");
        std::vector<std::string> zip{"--file", "oem/cfginfo.txt", "cfg", "--zeros", "oem/res.zip", bomb};
        zip.insert(zip.end(), claim.begin(), claim.end());
        MakeZip(zip);
        // Checks the setup: the archive itself is small, so growth of /tmp beyond this comes from
        // unpacking. It was also built before the first measurement and is part of the baseline.
        ASSERT_LT(std::filesystem::file_size(UPDATE_CUSTOM_ZIP_PATH), 1024u * 1024);
        // The most /tmp held beyond what it held before, sampled while the
        // archive is at work.
        auto used = [] {
            // Used space is the total minus the free blocks, in units of f_frsize. It covers the
            // whole file system that holds /tmp, so other writers there count too.
            struct statvfs st {};
            statvfs("/tmp", &st);
            return static_cast<double>(st.f_blocks - st.f_bfree) * st.f_frsize;
        };
        const double before = used();
        std::atomic<bool> done{false};
        // A plain double is enough: while the sampler runs, no other thread touches it, and the
        // main thread uses it again only after join().
        double peak = before;
        std::thread sampler([&] {
            while (!done) {
                peak = std::max(peak, used());
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        // No fatal assertion may stand between the start of the sampler and its join(): an early
        // return would destroy a thread that can still be joined, which ends the program.
        int iRet = UPDATE_LoadCustom(UPDATE_CUSTOM_ZIP_PATH);
        done = true;
        sampler.join();
        // One more sample after the join catches growth since the sampler's last reading.
        peak = std::max(peak, used());
        EXPECT_EQ(iRet, -1);
        EXPECT_TRUE(Logged("custom file /tmp/custom.zip refused: expands to more than 16777216 bytes, "
                           "customisation skipped."))
            << Log();
        // The message gives the limit as 16777216 bytes, which is 16 MiB. The extra 1 MiB leaves
        // room for the log and other small files, far below the 256 MiB of the full content.
        EXPECT_LE(peak - before, static_cast<double>(UPDATE_CUSTOM_MAX_EXPANDED) + 1024 * 1024);
        EXPECT_FALSE(Exists("/tmp/oem/res.zip"));
        EXPECT_TRUE(Calls("loadtools").empty());
        EXPECT_TRUE(Calls("flash_tool").empty());
        EXPECT_EQ(PrivateDirs(), Lines{});
    }
}

// A /tmp/oem that is a link, or someone else's, would take the archive's
// files wherever it points: it is made again as the update's own.
TEST_F(DeviceCustomTest, OemDirectoryThatIsNotTheUpdatesIsMadeAgain)
{
    Shell("rm -rf /tmp/oem && mkdir -p /tmp/work/elsewhere && ln -s /tmp/work/elsewhere /tmp/oem");
    MakeArchive({{"oem/cfginfo.txt", "cfg"}});
    EXPECT_EQ(UPDATE_LoadCustom(UPDATE_CUSTOM_ZIP_PATH), 0);
    // The path must be a real directory now, with the file in it, and the directory the link
    // pointed to must have received nothing.
    EXPECT_FALSE(IsLink("/tmp/oem"));
    EXPECT_EQ(ReadFile("/tmp/oem/cfginfo.txt"), "cfg");
    EXPECT_TRUE(std::filesystem::is_empty("/tmp/work/elsewhere"));
    EXPECT_EQ(Calls("loadtools"), Lines{"/tmp/oem/cfginfo.txt CfgInfo"});
}

// A logo that cannot be moved into place is not written: what is at its
// place in /tmp is not the archive's.
TEST_F(DeviceCustomTest, LogoThatCannotBeMovedIsNotWritten)
{
    // A directory that is not empty stands where the logo should go, and mv does not replace a
    // directory with a file, so the move fails.
    Shell("mkdir -p /tmp/bootlogo_non.gz/taken");
    MakeArchive({{"oem/bootlogo_non.gz", "logo"}, {"oem/res.zip", "res"}});
    EXPECT_EQ(UPDATE_LoadCustom(UPDATE_CUSTOM_ZIP_PATH), 0);
    EXPECT_TRUE(Logged("mv /tmp/oem/bootlogo_non.gz /tmp/ failed.")) << Log();
    EXPECT_TRUE(Logged("UPDATE_LoadLogoFile bootlogo_non.gz failed."));
    // The logo's failure must not stop the resources: theirs is the one flash_tool call.
    EXPECT_EQ(Calls("flash_tool"), Lines{"w /tmp/res_compress.tar.gz"});
    Shell("rm -rf /tmp/bootlogo_non.gz");
}

} // namespace
