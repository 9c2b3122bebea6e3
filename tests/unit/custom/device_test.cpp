// Manufacturing information, language information and the customisation
// archive on the simulated recorder, with its loadtools and flash_tool.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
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

void Shell(const std::string& cmd)
{
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
}

const char* const kNvram = "HARDWARE_VERSION:A1\n"
                           "DEVICE_SERIAL_NUMBER:NVR8N16A1000017\n"
                           "OLD_MAC_ADDRESS:00:00:00:00:00:01\n"
                           "MAC_ADDRESS = 00:1a:3f:08:00:17\n"
                           "DEVICE_SERIAL_NUMBER_2:second\n";

class DeviceCustomTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        testsupport::RequireRecorder();
        state_ = testsupport::RecorderState();
        Shell("rm -rf " + state_ + "/calls/loadtools* " + state_ + "/calls/flash_tool* " + state_ +
              "/loadtools*.status " + state_ + "/flash_tool*.status");
        Shell("rm -rf /tmp/oem /tmp/work /tmp/custom.zip /tmp/cfginfo.txt /tmp/bootlogo_non.gz "
              "/tmp/res_compress.tar.gz /tmp/manuinfo.txt /tmp/res.zip /var/log/update.log");
        Shell("mkdir -p /tmp/oem /tmp/work/oem");
        WriteFile("/proc/nvram", kNvram);
        log_.emplace(UPDATE_LOG_PATH);
    }
    void TearDown() override { log_.reset(); }

    static std::vector<std::string> Calls(const std::string& program)
    {
        return testsupport::StateLines("calls/" + program);
    }
    static std::string CallCopy(const std::string& program, int n)
    {
        return ReadFile(testsupport::StateFile("calls/" + program + "." + std::to_string(n)));
    }
    static void SetStatus(const std::string& name, int status)
    {
        WriteFile(testsupport::StateFile(name + ".status"), std::to_string(status) + "\n");
    }
    std::string Log() const { return log_->Text(); }
    bool Logged(const std::string& message) const { return Log().find("]" + message + "\n") != std::string::npos; }

    std::string state_;
    std::optional<testsupport::LogCapture> log_;
};

using Lines = std::vector<std::string>;

TEST_F(DeviceCustomTest, ManuInfoTakesThisDevicesValues)
{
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
    EXPECT_EQ(UPDATE_LoadManuInfo(UPDATE_MANUINFO_PATH), 0);
    EXPECT_TRUE(Calls("loadtools").empty());
    EXPECT_FALSE(Exists(UPDATE_MANUINFO_TMP_PATH));

    WriteFile(UPDATE_MANUINFO_PATH, "MODEL:NVR8\n");
    SetStatus("loadtools", 3);
    EXPECT_EQ(UPDATE_LoadManuInfo(UPDATE_MANUINFO_PATH), 3);
    EXPECT_EQ(CallCopy("loadtools", 1), "MODEL:NVR8\n");
}

TEST_F(DeviceCustomTest, LanguageInfoFromTheCapabilityFile)
{
    WriteFile(UPDATE_DEVCAP_PATH, "<DevCap><ACustomCfg SupportLanguage=\"3\"/><CurLanguage>1</CurLanguage></DevCap>");
    EXPECT_EQ(UPDATE_LoadLanguageInfo(), 0);
    EXPECT_EQ(Calls("loadtools"), Lines{"/tmp/cfginfo.txt CfgInfo"});
    EXPECT_EQ(CallCopy("loadtools", 1),
              "@@\r\nE_CONFIG_VER:1.00\r\nDEFAULT_LANGUAGE:EN\r\nSUPPORT_LANGUAGE:3,0,0,0\r\n$$\r\n");
    EXPECT_TRUE(Logged("Get xml language default:1, support:3,0,0,0."));
    EXPECT_FALSE(Exists(UPDATE_CFGINFO_PATH));

    // A supported code without a name goes by its number.
    WriteFile(UPDATE_DEVCAP_PATH,
              "<DevCap><ACustomCfg SupportLanguage=\"0,256,0,4026531840\"/><CurLanguage>40</CurLanguage></DevCap>");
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
    const Case cases[] = {
        {nullptr, "/var/devcap/devcap.xml inexistence"},
        {"<DevCap><ACustomCfg SupportLanguage=\"3\"/><CurLanguage>2</CurLanguage></DevCap>",
         "Default language(2) is not in support language(3/0/0/0)."},
        {"<DevCap><Other/></DevCap>", "Default and support language are inexistence."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        remove(UPDATE_DEVCAP_PATH);
        if (c.xml != nullptr) WriteFile(UPDATE_DEVCAP_PATH, c.xml);
        EXPECT_EQ(UPDATE_LoadLanguageInfo(), -1);
        EXPECT_TRUE(Logged(c.message)) << Log();
        EXPECT_FALSE(Exists(UPDATE_CFGINFO_PATH));
    }
    EXPECT_TRUE(Calls("loadtools").empty());
}

TEST_F(DeviceCustomTest, LanguageInfoRejectedIsStillRemoved)
{
    WriteFile(UPDATE_DEVCAP_PATH, "<DevCap><ACustomCfg SupportLanguage=\"3\"/><CurLanguage>0</CurLanguage></DevCap>");
    SetStatus("loadtools", 2);
    EXPECT_EQ(UPDATE_LoadLanguageInfo(), 2);
    EXPECT_TRUE(Logged("Failed to load /tmp/cfginfo.txt, 2.")) << Log();
    EXPECT_EQ(Calls("loadtools").size(), 1u);
    EXPECT_FALSE(Exists(UPDATE_CFGINFO_PATH));
    EXPECT_EQ(UPDATE_LoadCfgInfo("/tmp/oem/cfginfo.txt"), 0); // no file, nothing run
    EXPECT_EQ(Calls("loadtools").size(), 1u);
}

// A file system without room (here /dev/full behind the file's name): the
// lines never reach the file, so loadtools must not be given it.
TEST_F(DeviceCustomTest, LanguageInfoThatCannotBeWrittenIsNotLoaded)
{
    WriteFile(UPDATE_DEVCAP_PATH, "<DevCap><ACustomCfg SupportLanguage=\"3\"/><CurLanguage>1</CurLanguage></DevCap>");
    ASSERT_EQ(symlink("/dev/full", UPDATE_CFGINFO_PATH), 0);
    EXPECT_EQ(UPDATE_LoadLanguageInfo(), -1);
    EXPECT_TRUE(Logged("Failed to write /tmp/cfginfo.txt.")) << Log();
    EXPECT_TRUE(Calls("loadtools").empty());
    EXPECT_FALSE(Exists(UPDATE_CFGINFO_PATH));
}

using Entries = std::vector<std::pair<std::string, std::string>>;

// Builds /tmp/custom.zip from files (name, content) and symbolic links
// (name, target) made in /tmp/work, names relative to it.
void MakeArchive(const Entries& files, const Entries& links = {})
{
    std::string names;
    for (const auto& [name, content] : files) {
        WriteFile("/tmp/work/" + name, content);
        names += " " + name;
    }
    for (const auto& [name, target] : links) {
        ASSERT_EQ(symlink(target.c_str(), ("/tmp/work/" + name).c_str()), 0) << name;
        names += " " + name;
    }
    Shell("cd /tmp/work && zip -q --symlinks /tmp/custom.zip" + names);
}

bool IsLink(const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

TEST_F(DeviceCustomTest, ArchiveAppliesEveryPart)
{
    const std::string logo = "logo bytes\x01\x02";
    const std::string res = "resource archive";
    MakeArchive({{"oem/manuinfo.txt", "DEVICE_SERIAL_NUMBER:TEMPLATE\nMODEL:NVR8\n"},
                 {"oem/cfginfo.txt", "@@\r\nE_CONFIG_VER:1.00\r\n$$\r\n"},
                 {"oem/bootlogo_non.gz", logo},
                 {"oem/res.zip", res},
                 {"oem/readme.txt", "left alone"}});
    EXPECT_EQ(UPDATE_LoadCustom(UPDATE_CUSTOM_ZIP_PATH), 0);

    EXPECT_EQ(Calls("loadtools"), (Lines{"/tmp/oem/manuinfoTmp.txt ManuInfo", "/tmp/oem/cfginfo.txt CfgInfo"}));
    EXPECT_EQ(CallCopy("loadtools", 1), "DEVICE_SERIAL_NUMBER:NVR8N16A1000017\nMODEL:NVR8\n");
    EXPECT_EQ(CallCopy("loadtools", 2), "@@\r\nE_CONFIG_VER:1.00\r\n$$\r\n");

    EXPECT_EQ(Calls("flash_tool"), (Lines{"w /tmp/bootlogo_non.gz", "w /tmp/res_compress.tar.gz"}));
    EXPECT_EQ(CallCopy("flash_tool", 1), logo);
    EXPECT_FALSE(Exists("/tmp/oem/bootlogo_non.gz"));
    EXPECT_TRUE(Exists("/tmp/oem/res.zip"));
    // The resources go as a gzip-compressed tar archive holding only res.zip.
    std::string packed = testsupport::StateFile("calls/flash_tool.2");
    Shell("tar tzf " + packed + " > /tmp/work/list");
    EXPECT_EQ(ReadFile("/tmp/work/list"), "res.zip\n");
    Shell("tar xzOf " + packed + " res.zip > /tmp/work/res.out");
    EXPECT_EQ(ReadFile("/tmp/work/res.out"), res);
    EXPECT_TRUE(Exists("/tmp/oem/readme.txt"));
    EXPECT_TRUE(Log().find("]mkdir -p /tmp/oem;unzip -o /tmp/custom.zip -d /tmp </dev/null .\n") != std::string::npos) << Log();
}

// unzip must never stop to ask, whatever its standard input: here a pipe that
// stays open and never delivers a byte, with every file already extracted.
TEST_F(DeviceCustomTest, ArchiveReplacesExistingFilesWithoutAsking)
{
    MakeArchive({{"oem/readme.txt", "new"}, {"oem/notes.txt", "new too"}});
    WriteFile("/tmp/oem/readme.txt", "old");
    WriteFile("/tmp/oem/notes.txt", "old");
    int silent[2];
    ASSERT_EQ(pipe2(silent, O_CLOEXEC), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(silent[0], STDIN_FILENO);
        _exit(UPDATE_LoadCustom(UPDATE_CUSTOM_ZIP_PATH) == 0 ? 0 : 1);
    }
    int status = 0;
    bool ended = WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 20);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    close(silent[0]);
    close(silent[1]);
    ASSERT_TRUE(ended) << "the extraction waits for an answer";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(ReadFile("/tmp/oem/readme.txt"), "new");
    EXPECT_EQ(ReadFile("/tmp/oem/notes.txt"), "new too");
}

// A link in /tmp named as the resource step's output would have tar write
// its archive over the link's target.
TEST_F(DeviceCustomTest, ResourceArchiveReplacesALinkInItsPlace)
{
    WriteFile("/tmp/work/victim", "a file of the device");
    MakeArchive({{"oem/res.zip", "resources"}}, {{"res_compress.tar.gz", "/tmp/work/victim"}});
    EXPECT_EQ(UPDATE_LoadCustom(UPDATE_CUSTOM_ZIP_PATH), 0);
    EXPECT_EQ(ReadFile("/tmp/work/victim"), "a file of the device");
    EXPECT_FALSE(IsLink("/tmp/res_compress.tar.gz"));
    EXPECT_EQ(Calls("flash_tool"), Lines{"w /tmp/res_compress.tar.gz"});
    Shell("tar xzOf " + state_ + "/calls/flash_tool.1 res.zip > /tmp/work/res.out");
    EXPECT_EQ(ReadFile("/tmp/work/res.out"), "resources");
}

// Applied files that are links would hand loadtools or flash_tool any file
// of the device.
TEST_F(DeviceCustomTest, LinkedFilesAreNotApplied)
{
    WriteFile("/tmp/work/secret", "DEVICE_SERIAL_NUMBER:secret\n");
    MakeArchive({}, {{"oem/manuinfo.txt", "/tmp/work/secret"},
                     {"oem/cfginfo.txt", "/tmp/work/secret"},
                     {"oem/bootlogo_non.gz", "/tmp/work/secret"},
                     {"oem/res.zip", "/tmp/work/secret"}});
    ASSERT_TRUE(IsLink("/tmp/work/oem/res.zip"));
    EXPECT_EQ(UPDATE_LoadCustom(UPDATE_CUSTOM_ZIP_PATH), 0);
    EXPECT_TRUE(Calls("loadtools").empty());
    EXPECT_TRUE(Calls("flash_tool").empty());
    for (const char* name : {"manuinfo.txt", "cfginfo.txt", "bootlogo_non.gz", "res.zip"}) {
        EXPECT_TRUE(IsLink(std::string("/tmp/oem/") + name)) << name << " extracted as a link";
        EXPECT_TRUE(Logged(std::string("/tmp/oem/") + name + " is a symbolic link, not applied.")) << Log();
    }
    for (const char* message : {"UPDATE_LoadManuInfo failed.", "UPDATE_LoadCfgInfo failed.",
                                "UPDATE_LoadLogoFile bootlogo_non.gz failed.", "UPDATE_LoadLogoFile res.zip failed."})
        EXPECT_TRUE(Logged(message)) << message;
    EXPECT_EQ(ReadFile("/tmp/work/secret"), "DEVICE_SERIAL_NUMBER:secret\n");
}

TEST_F(DeviceCustomTest, ArchiveWithoutOemEntriesAppliesNothing)
{
    MakeArchive({{"manuinfo.txt", "MODEL:NVR8\n"}, {"res.zip", "r"}, {"oem/other.txt", "x"}});
    EXPECT_EQ(UPDATE_LoadCustom(UPDATE_CUSTOM_ZIP_PATH), 0);
    EXPECT_TRUE(Exists("/tmp/manuinfo.txt"));
    EXPECT_TRUE(Calls("loadtools").empty());
    EXPECT_TRUE(Calls("flash_tool").empty());
}

TEST_F(DeviceCustomTest, NotAnArchive)
{
    WriteFile(UPDATE_CUSTOM_ZIP_PATH, "this is not a zip archive\n");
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
    SetStatus("loadtools", 4);
    SetStatus("flash_tool.bootlogo_non.gz", 1);
    EXPECT_EQ(UPDATE_LoadCustom(UPDATE_CUSTOM_ZIP_PATH), 0);
    EXPECT_TRUE(Logged("UPDATE_LoadManuInfo failed."));
    EXPECT_TRUE(Logged("UPDATE_LoadLogoFile bootlogo_non.gz failed."));
    EXPECT_FALSE(Logged("UPDATE_LoadLogoFile res.zip failed."));
    EXPECT_EQ(Calls("flash_tool"), (Lines{"w /tmp/bootlogo_non.gz", "w /tmp/res_compress.tar.gz"}));

    SetStatus("flash_tool.res_compress.tar.gz", 5);
    EXPECT_EQ(UPDATE_LoadResFile(UPDATE_RES_NAME), 5);
    EXPECT_EQ(UPDATE_LoadLogoFile(UPDATE_LOGO_NAME), 0); // moved away by the first run
}

} // namespace
