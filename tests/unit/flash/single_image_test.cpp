// Installing one bare image (-debug) on the platform-8 recorder: the kind,
// the file, its signature, and the write with /bin/busybox and nandwrite.
#include "flash/single_image.h"

#include "install_fixture.h"

namespace installtest {
namespace {

// Both tests can leave images and signatures in /tmp: the TFTP test never removes what it fetched,
// and a failed ASSERT in the table test returns before its own clean-up. Removing them here keeps
// a later test from finding an image it did not put there.
class SingleImage : public InstallTest {
protected:
    void TearDown() override
    {
        // Most tests leave only some of these files, so the result of unlink is ignored.
        for (const char* name : {"uImage", "program.img"}) {
            unlink((std::string("/tmp/") + name).c_str());
            unlink((std::string("/tmp/") + name + UPDATE_SIGNATURE_SUFFIX).c_str());
        }
        InstallTest::TearDown();
    }
};

// None writes no signature file at all, while Wrong leaves a real signature that was made over
// different bytes.
enum class Sig { Good, None, Wrong };

// Every case uses a local transfer: the image already lies at its file.
TEST_F(SingleImage, KindFileAndSignatureDecideWhatIsWritten)
{
    struct Case {
        const char* name;
        uint16_t type;
        const char* file;  // where the image lies; nullptr: nowhere
        uint16_t pathFlag;
        Sig sig;
        // -1 when the request stops at its kind or at a missing file, -4 when the signature is
        // absent or does not match.
        int result;
        const char* device; // written device, nullptr: none erased or written
        const char* nandwriteMode;
        // Progress expected during the call. A missing or unsigned image gives the same "51040" as
        // a successful write, so this text does not tell success from failure; only the refused
        // kind reports nothing.
        const char* rates;
        const char* logged;
    };
    const Case cases[] = {
        {"program", UPDATE_TYPE_PROGRAM, "/tmp/program.img", 0, Sig::Good, 0, "/dev/mtd5", "-o", "51040", nullptr},
        {"uImage wins over program", UPDATE_TYPE_KERNEL | UPDATE_TYPE_PROGRAM, "/tmp/uImage", 0, Sig::Good, 0,
         "/dev/mtd4", "-p", "51040", nullptr},
        {"program in the -path directory", UPDATE_TYPE_PROGRAM, "/var/images/program.img", 1, Sig::Good, 0,
         "/dev/mtd5", "-o", "51040", nullptr},
        {"config has no single-image path", UPDATE_TYPE_CONFIG, nullptr, 0, Sig::Good, -1, nullptr, nullptr, "",
         "not support this type, please check you param!"},
        {"missing image", UPDATE_TYPE_PROGRAM, nullptr, 0, Sig::Good, -1, nullptr, nullptr, "51040",
         "image file /tmp/program.img is missing or unreadable (No such file or directory), nothing written."},
        {"unsigned image", UPDATE_TYPE_PROGRAM, "/tmp/program.img", 0, Sig::None, -4, nullptr, nullptr, "51040",
         "update program failed."},
        {"signature of another image", UPDATE_TYPE_PROGRAM, "/tmp/program.img", 0, Sig::Wrong, -4, nullptr, nullptr,
         "51040", "does not match"},
    };
    // Each case gets its own seed. The first and third both write /dev/mtd5, with seeds 21 and 23,
    // so data left by the first should not pass for the third's.
    size_t seed = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearLog();
        // The length is odd on purpose of the check below, which spells out "-l 150001"; change
        // both together.
        const std::string image = ImageData(150001, ++seed);
        if (c.file != nullptr) {
            mkdir("/var/images", 0755);
            WriteFile(c.file, image);
            if (c.sig == Sig::Good) Sign(c.file);
            // The order matters: the signature is made while the file holds other bytes, then the
            // image is put back under it.
            if (c.sig == Sig::Wrong) {
                WriteFile(c.file, "another image");
                Sign(c.file);
                WriteFile(c.file, image);
            }
        }
        // Calls are judged by their increase over these counts, so calls of earlier cases do not
        // matter.
        const size_t erasesBefore = Calls("flash_eraseall").size();
        const size_t writesBefore = Calls("nandwrite").size();
        UpdateRequest req{};
        req.UpdateType = c.type;
        req.TransType = UPDATE_TRANS_LOCAL;
        req.PathFlag = c.pathFlag;
        // The directory is filled in for every case, but only the one with PathFlag 1 has its
        // image there. The others show that path is ignored while the flag is 0.
        snprintf(req.path, sizeof req.path, "/var/images");

        RateHistory rates;
        EXPECT_EQ(UPDATE_InstallSingleImage(&req), c.result);
        EXPECT_EQ(rates.Take(), c.rates);

        const std::vector<std::string> erases = Calls("flash_eraseall");
        const std::vector<std::string> writes = Calls("nandwrite");
        if (c.device != nullptr) {
            // ASSERT rather than EXPECT, because back() on an empty vector is undefined.
            ASSERT_EQ(erases.size(), erasesBefore + 1);
            EXPECT_EQ(erases.back(), c.device);
            ASSERT_EQ(writes.size(), writesBefore + 1);
            EXPECT_EQ(writes.back(), std::string(c.nandwriteMode) + " " + c.device + " -g 0 -l 150001 -m " + c.file);
            EXPECT_EQ(ReadDevice(c.device, image.size()), image);
            EXPECT_NE(Log().find("/bin/busybox flash_eraseall " + std::string(c.device)), std::string::npos);
        } else {
            // A bad signature must be noticed before the erase, or the old contents would already
            // be lost.
            EXPECT_EQ(erases.size(), erasesBefore);
            EXPECT_EQ(writes.size(), writesBefore);
        }
        const std::string log = Log();
        if (c.logged != nullptr) {
            EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        }
        // No transfer for a local request.
        EXPECT_EQ(log.find("loading"), std::string::npos) << log;
        // Without this, the missing-image case would find the first case's program.img, and the
        // unsigned case a leftover signature.
        if (c.file != nullptr) {
            unlink(c.file);
            unlink((std::string(c.file) + UPDATE_SIGNATURE_SUFFIX).c_str());
        }
    }
}

// By TFTP the image and its signature come from the server by the same
// transfer; a server without the signature gets nothing erased.
TEST_F(SingleImage, TftpFetchesTheImageWithItsSignature)
{
    const std::string root = dir_.Path("tftproot");
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    testsupport::Process server({"sh", testsupport::ServersDir() + "/start_tftpd.sh", root}, dir_.Path("tftpd.log"));
    // The tftp command logged below names no port, so the server has to answer on the standard one
    // before the first request.
    ASSERT_TRUE(testsupport::WaitForUdpPort(69, 10)) << ReadFile(dir_.Path("tftpd.log"));

    // The signed round runs first. Nothing here clears /tmp between the rounds, so the second also
    // requires that the signature fetched by the first is gone.
    for (bool signedOnServer : {true, false}) {
        SCOPED_TRACE(signedOnServer);
        ClearLog();
        const std::string image = ImageData(90000, signedOnServer ? 40 : 41);
        WriteFile(root + "/program.img", image);
        // Takes away the signature the first round left on the server.
        unlink((root + "/program.img.sig").c_str());
        if (signedOnServer) Sign(root + "/program.img");
        const size_t erasesBefore = Calls("flash_eraseall").size();
        UpdateRequest req{};
        req.UpdateType = UPDATE_TYPE_PROGRAM;
        req.TransType = UPDATE_TRANS_TFTP;
        snprintf(req.remote, sizeof req.remote, "127.0.0.1");

        EXPECT_EQ(UPDATE_InstallSingleImage(&req), signedOnServer ? 0 : -4);
        // The image arrives in both rounds; a missing signature stops the installation only after
        // the transfer.
        EXPECT_EQ(ReadFile("/tmp/program.img"), image);
        EXPECT_EQ(Exists("/tmp/program.img.sig"), signedOnServer);
        EXPECT_EQ(Calls("flash_eraseall").size(), erasesBefore + (signedOnServer ? 1 : 0));
        if (signedOnServer) {
            EXPECT_EQ(ReadDevice("/dev/mtd5", image.size()), image);
        }
        EXPECT_TRUE(InOrder(Log(), {"loadinging....", "loading cmd: tftp -g -r program.img -l /tmp/program.img "
                                                      "127.0.0.1 -b 8192",
                                    "loading done!"}));
    }
}

} // namespace
} // namespace installtest
