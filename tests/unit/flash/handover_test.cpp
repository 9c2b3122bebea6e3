// The dispatch of a request into installation calls and the hand-over of
// each call to the updater the package carries, on the platform-8 recorder.
// The carried updater is a stand-in script that records what it was given
// and what it found, and removes the package as the real one does when it
// succeeds.
#include "install_fixture.h"

#include <thread>

#include "package/extract.h"

namespace installtest {
namespace {

constexpr uint32_t kRowKernel = 3;
constexpr uint32_t kRowUpdater = 8; // ActiveX row 5 + 3

class HandOver : public InstallTest {
protected:
    // The stand-in: call K exits with line K of the status file (0 without
    // one). It records its arguments, whether the package and its signature
    // lay in the directory it was given, and a copy of that signature.
    std::string Updater() const
    {
        const std::string d = dir_.path();
        return "#!/bin/sh\n"
               "echo \"$*\" >> " + d + "/argv\n"
               "n=$(wc -l < " + d + "/argv)\n"
               "pkg=\"$3/Program.bin\"\n"
               "{ [ -f \"$pkg\" ] && printf pkg || printf nopkg; [ -f \"$pkg.sig\" ] && echo ' sig' || echo ' nosig'; } >> " + d + "/seen\n"
               "cp \"$pkg.sig\" " + d + "/seen.sig.$n 2>/dev/null\n"
               "echo $$ $(cut -d' ' -f5 /proc/$$/stat) > " + d + "/group.t; mv " + d + "/group.t " + d + "/group\n"
               "i=0; if [ -e " + d + "/hold ]; then while [ ! -e " + d + "/go ] && [ $i -lt 1500 ]; do sleep 0.02; i=$((i+1)); done; fi\n"
               "s=$(sed -n \"${n}p\" " + d + "/status 2>/dev/null)\n"
               "s=${s:-0}\n"
               "[ \"$s\" = 0 ] && rm -f /tmp/Program.bin /tmp/Program.bin.sig\n"
               "exit $s\n";
    }

    // A signed package with a kernel and the stand-in updater.
    Package CarryingPackage(const std::string& path)
    {
        Package pkg = WritePackage(path, {{kRowKernel, "uImage", ImageData(5000, 1)},
                                          {kRowUpdater, "update", Updater()}});
        Sign(path);
        packageBytes_ = ReadFile(path);
        signatureBytes_ = ReadFile(path + UPDATE_SIGNATURE_SUFFIX);
        return pkg;
    }

    void SetStatuses(const std::string& lines) { WriteFile(dir_.Path("status"), lines); }
    std::vector<std::string> Lines(const std::string& name) const
    {
        return testsupport::Lines(ReadFile(dir_.Path(name)));
    }

    std::string packageBytes_;
    std::string signatureBytes_;
};

// Each call of a request is one start of the package's updater with the
// call's own words; the first failing call ends the request with its status.
// After every call the package and its signature are back in place, and no
// second name is left behind.
TEST_F(HandOver, EachCallStartsThePackagesUpdaterWithItsWords)
{
    struct Case {
        const char* name;
        uint16_t type; // without the first-stage bit
        uint16_t force;
        const char* statuses;
        int result;
        std::vector<std::string> argv;
        const char* rates;
        const char* failLine;
    };
    const std::string local = "update -local /tmp/ ";
    const Case cases[] = {
        {"all", UPDATE_TYPE_ALL, 0, "", 0, {local + "all -w -loop"}, "20", nullptr},
        {"all u-boot", UPDATE_TYPE_ALL | UPDATE_TYPE_UBOOT, 0, "", 0,
         {local + "all -w -loop", local + "uboot -w -loop"}, "2020", nullptr},
        {"all u-boot, all fails", UPDATE_TYPE_ALL | UPDATE_TYPE_UBOOT, 0, "9\n", 9, {local + "all -w -loop"}, "20",
         "update All.bin failed! ulRet=9"},
        {"uImage program forced, program fails", UPDATE_TYPE_KERNEL | UPDATE_TYPE_PROGRAM, 1, "0\n4\n", 4,
         {local + "uImage -f -w -loop", local + "program -f -w -loop"}, "2020", "update Program.bin failed! ulRet=4"},
        {"boot logo has no word of its own", UPDATE_TYPE_BOOTLOGO, 0, "", 0, {local + "all -w -loop"}, "20", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearLog();
        CleanDevicePaths();
        for (const char* f : {"argv", "seen", "status"}) unlink(dir_.Path(f).c_str());
        SetStatuses(c.statuses);
        Package pkg = CarryingPackage(UPDATE_PACKAGE_PATH);
        UpdateRequest req{};
        req.UpdateType = c.type | UPDATE_TYPE_FIRST_STAGE;
        req.ForceFlag = c.force;
        InstallContext ctx = Context(req, pkg, 0, nullptr);

        RateHistory rates;
        EXPECT_EQ(UPDATE_InstallRequest(&ctx), c.result);
        EXPECT_EQ(rates.Take(), c.rates);
        EXPECT_EQ(Lines("argv"), c.argv);
        EXPECT_EQ(Lines("seen"), std::vector<std::string>(c.argv.size(), "pkg sig"));
        for (size_t k = 1; k <= c.argv.size(); ++k) {
            EXPECT_EQ(ReadFile(dir_.Path("seen.sig." + std::to_string(k))), signatureBytes_);
        }
        EXPECT_EQ(ReadFile(UPDATE_PACKAGE_PATH), packageBytes_);
        EXPECT_EQ(ReadFile(UPDATE_SIGNATURE_PATH), signatureBytes_);
        for (const char* leftover : {"/tmp/lnAll.bin", "/tmp/lnAll.bin.sig", "/tmp/lnUboot.bin",
                                     "/tmp/lnuImage.bin", "/tmp/lnProgram.bin", "/tmp/lnBootlog.bin"}) {
            EXPECT_FALSE(Exists(leftover)) << leftover;
        }
        const std::string log = Log();
        if (c.failLine != nullptr) {
            EXPECT_NE(log.find(c.failLine), std::string::npos) << log;
        } else {
            EXPECT_EQ(log.find("failed"), std::string::npos) << log;
        }
        // The carried updater did the installation: no partition writer ran here.
        EXPECT_EQ(log.find("Begin write flash"), std::string::npos) << log;
    }
}

// The package's updater proves the package again: the signature beside it
// is the proved one, whatever another user put there since.
TEST_F(HandOver, SignatureLeftByAnotherUserIsReplacedByTheProvedOne)
{
    Package pkg = CarryingPackage(UPDATE_PACKAGE_PATH);
    UpdateRequest req{};
    req.UpdateType = UPDATE_TYPE_ALL | UPDATE_TYPE_FIRST_STAGE;
    InstallContext ctx = Context(req, pkg, 0, nullptr);
    unlink(UPDATE_SIGNATURE_PATH);
    WriteFile(UPDATE_SIGNATURE_PATH, "not the signature");
    ASSERT_EQ(chown(UPDATE_SIGNATURE_PATH, 65534, 65534), 0);

    EXPECT_EQ(UPDATE_InstallRequest(&ctx), 0);
    EXPECT_EQ(ReadFile(dir_.Path("seen.sig.1")), signatureBytes_);
}

TEST_F(HandOver, EncodedCallAndLinkAreLogged)
{
    Package pkg = CarryingPackage(UPDATE_PACKAGE_PATH);
    UpdateRequest req{};
    req.UpdateType = UPDATE_TYPE_ALL | UPDATE_TYPE_FIRST_STAGE;
    InstallContext ctx = Context(req, pkg, 0, nullptr);
    EXPECT_EQ(UPDATE_InstallRequest(&ctx), 0);
    EXPECT_TRUE(InOrder(Log(), {"after encode, szUpdatePara: all  -w", "create hard link /tmp//lnAll.bin success",
                                "create hard link /tmp//lnAll.bin.sig success",
                                "/tmp/busybox update -local /tmp/ all -w -loop",
                                "Launch update cmd (/tmp/busybox update -local /tmp/ all -w -loop)"}));
}

// A package outside the RAM file systems is copied to /tmp with its
// signature, and both are back at /tmp after the package's updater removed them.
TEST_F(HandOver, PackageOnADiskIsCopiedWithItsSignature)
{
    testsupport::TempDir disk("/mnt");
    ASSERT_FALSE(disk.path().empty());
    const std::string path = disk.Path("Program.bin");
    Package pkg = CarryingPackage(path);
    ASSERT_EQ(UPDATE_NeedRelocate(path.c_str()), 1);
    UpdateRequest req{};
    req.UpdateType = UPDATE_TYPE_ALL | UPDATE_TYPE_FIRST_STAGE;
    InstallContext ctx = Context(req, pkg, 0, nullptr);

    EXPECT_EQ(UPDATE_InstallRequest(&ctx), 0);
    EXPECT_EQ(Lines("argv"), std::vector<std::string>{"update -local /tmp all -w -loop"});
    EXPECT_EQ(Lines("seen"), std::vector<std::string>{"pkg sig"});
    EXPECT_EQ(ReadFile(dir_.Path("seen.sig.1")), signatureBytes_);
    EXPECT_EQ(ReadFile(UPDATE_PACKAGE_PATH), packageBytes_);
    EXPECT_EQ(ReadFile(UPDATE_SIGNATURE_PATH), signatureBytes_);
    EXPECT_FALSE(Exists("/tmp/lnAll.bin"));
    EXPECT_FALSE(Exists("/tmp/lnAll.bin.sig"));
    EXPECT_EQ(ReadFile(path), packageBytes_);
    EXPECT_TRUE(InOrder(Log(), {"update relocate " + path + " -> /tmp/Program.bin",
                                "Launch update cmd (/tmp/busybox update -local /tmp all -w -loop)"}));
}

// While the package's updater runs it leads a process group of its own,
// which this run's watchdog follows; the watch ends with it.
TEST_F(HandOver, ThePackagesUpdaterRunsWatchedInAGroupOfItsOwn)
{
    WriteFile(dir_.Path("hold"), "");
    Package pkg = CarryingPackage(UPDATE_PACKAGE_PATH);
    UpdateRequest req{};
    req.UpdateType = UPDATE_TYPE_ALL | UPDATE_TYPE_FIRST_STAGE;
    InstallContext ctx = Context(req, pkg, 0, nullptr);

    EXPECT_EQ(UPDATE_GetWatchedChild().group, 0);
    int result = -100;
    std::thread worker([&] { result = UPDATE_InstallRequest(&ctx); });
    const bool started = testsupport::WaitUntil([&] { return Exists(dir_.Path("group")); }, 30);
    EXPECT_TRUE(started);
    const pid_t group = UPDATE_GetWatchedChild().group;
    EXPECT_NE(group, 0);
    // Its pid, and the number of the group it leads.
    EXPECT_EQ(ReadFile(dir_.Path("group")), std::to_string(group) + " " + std::to_string(group) + "\n");
    WriteFile(dir_.Path("go"), "");
    worker.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(UPDATE_GetWatchedChild().group, 0);
}

// A second name left by an earlier run is neither replaced nor moved onto
// the package; the package is still back in place for the next call.
TEST_F(HandOver, LeftoverLinkIsLeftAloneAndThePackageKept)
{
    WriteFile("/tmp/lnAll.bin", "old");
    Package pkg = CarryingPackage(UPDATE_PACKAGE_PATH);
    UpdateRequest req{};
    req.UpdateType = UPDATE_TYPE_ALL | UPDATE_TYPE_UBOOT | UPDATE_TYPE_FIRST_STAGE;
    InstallContext ctx = Context(req, pkg, 0, nullptr);

    EXPECT_EQ(UPDATE_InstallRequest(&ctx), 0);
    EXPECT_EQ(Lines("argv"), (std::vector<std::string>{"update -local /tmp/ all -w -loop",
                                                       "update -local /tmp/ uboot -w -loop"}));
    EXPECT_EQ(Lines("seen"), (std::vector<std::string>{"pkg sig", "pkg sig"}));
    EXPECT_EQ(ReadFile("/tmp/lnAll.bin"), "old");
    EXPECT_FALSE(Exists("/tmp/lnAll.bin.sig"));
    EXPECT_TRUE(ReadFile(UPDATE_PACKAGE_PATH) == packageBytes_);
    EXPECT_TRUE(ReadFile(UPDATE_SIGNATURE_PATH) == signatureBytes_);
    const std::string spare = "/tmp//lnAll.bin." + std::to_string(getpid());
    EXPECT_FALSE(Exists(spare));
    EXPECT_FALSE(Exists(spare + UPDATE_SIGNATURE_SUFFIX));
    EXPECT_FALSE(Exists("/tmp/lnUboot.bin"));
}

// Without an updater in the package, or without the first-stage bit, the
// call installs directly.
TEST_F(HandOver, DirectInstallWithoutCarriedUpdaterOrFirstStage)
{
    LinkBusybox();
    const std::string kernel = ImageData(6000, 5);
    struct Case {
        bool carried;
        uint16_t firstStage;
    };
    for (const Case& c : {Case{false, UPDATE_TYPE_FIRST_STAGE}, Case{true, 0}}) {
        SCOPED_TRACE(c.carried);
        std::vector<Image> images = {{kRowKernel, "uImage", kernel}};
        if (c.carried) images.push_back({kRowUpdater, "update", Updater()});
        Package pkg = WritePackage(dir_.Path("Program.bin"), images);
        UpdateRequest req{};
        req.UpdateType = UPDATE_TYPE_KERNEL | c.firstStage;
        InstallContext ctx = Context(req, pkg, 0, nullptr);

        RateHistory rates;
        EXPECT_EQ(UPDATE_InstallRequest(&ctx), 0);
        EXPECT_EQ(rates.Take(), "60657080859095");
        EXPECT_EQ(ctx.installMask, UPDATE_TYPE_KERNEL | c.firstStage);
        EXPECT_STREQ(ctx.kindName, "uImage.bin");
        EXPECT_EQ(ReadDevice("/dev/mtd4", kernel.size()), kernel);
        EXPECT_FALSE(Exists(dir_.Path("argv")));
    }
}

} // namespace
} // namespace installtest
