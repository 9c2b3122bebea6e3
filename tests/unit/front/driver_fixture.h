// Shared by the driver tests: they run inside the recorder, with the
// process-wide state reset as the entry routine resets it, an update log of
// their own, the console captured on demand and signed packages made with
// update-pack and this build's package-signing key.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "acquire/progress_files.h"
#include "base/platform.h"
#include "base/progress.h"
#include "base/request.h"
#include "base/runner.h"
#include "base/text.h"
#include "front/process_state.h"
#include "support/support.h"

namespace drivertest {

inline std::string StatePath(const std::string& name)
{
    const char* state = getenv("RECORDER_STATE");
    return std::string(state != nullptr ? state : "") + "/" + name;
}

// Empties PID 1's reboot record once it has taken every request sent so far,
// so that a late one of an earlier case is not counted for the next.
inline void ClearReboots()
{
    EXPECT_TRUE(testsupport::SettleInit(10)) << "PID 1 did not take its signals";
    unlink(StatePath("reboot").c_str());
}

// Standard output (and optionally input) of this process redirected to
// files while the owner lives.
class Console {
public:
    explicit Console(const std::string& outFile) : path_(outFile)
    {
        fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        int fd = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, STDOUT_FILENO);
        close(fd);
    }
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;
    ~Console() { Restore(); }
    // What was printed so far; the capture ends here.
    std::string Text()
    {
        Restore();
        return testsupport::ReadFile(path_);
    }

private:
    void Restore()
    {
        if (saved_ < 0) return;
        fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        saved_ = -1;
    }
    std::string path_;
    int saved_ = -1;
};

// Standard input read from a file while the owner lives.
class InputFrom {
public:
    explicit InputFrom(const std::string& file)
    {
        saved_ = dup(STDIN_FILENO);
        int fd = open(file.c_str(), O_RDONLY);
        dup2(fd, STDIN_FILENO);
        close(fd);
    }
    InputFrom(const InputFrom&) = delete;
    InputFrom& operator=(const InputFrom&) = delete;
    ~InputFrom()
    {
        dup2(saved_, STDIN_FILENO);
        close(saved_);
    }

private:
    int saved_ = -1;
};

struct PackagePlan {
    std::string publicVersion = "B1016P02";
    std::string compatible = "NVR8-N16-A1";
    // Content of the updater row (slot 6 index + 3 = row 8 on platform 8);
    // empty: the package carries no updater.
    std::string updater;
    bool sign = true;
    // A data byte changed after the CRC was taken, before signing: a package
    // whose signature holds and whose CRC does not.
    bool damageData = false;

    PackagePlan& Version(const std::string& v) { publicVersion = v; return *this; }
    PackagePlan& Board(const std::string& b) { compatible = b; return *this; }
    PackagePlan& Updater(const std::string& u) { updater = u; return *this; }
    PackagePlan& Unsigned() { sign = false; return *this; }
    PackagePlan& Signed(bool s) { sign = s; return *this; }
    PackagePlan& DamagedData() { damageData = true; return *this; }
};

// Builds DIR/Program.bin (and DIR/Program.bin.sig) with update-pack.
inline ::testing::AssertionResult BuildPackage(const std::string& dir, const PackagePlan& plan)
{
    using testsupport::WriteFile;
    const std::string pack = std::string(UPDATE_BINARY_DIR) + "/update-pack";
    const std::string key = std::string(UPDATE_BINARY_DIR) + "/sim/keys/package-signing-key.pem";
    const std::string package = dir + "/Program.bin";
    const std::string err = dir + "/pack.err";
    WriteFile(dir + "/kernel.img", testsupport::Pattern(0, 6000));
    std::string manifest = "inner-version = IMG-INN-2\npublic-version = " + plan.publicVersion +
                           "\ncompatible = " + plan.compatible + "\nrows = 14\n\n[row 0]\nname = uImage.bin\n"
                           "file = kernel.img\n"
                           // The kernel's row on platform 8, so that "all" finds an image.
                           "\n[row 3]\nname = kernel.bin\nfile = kernel.img\n";
    if (!plan.updater.empty()) {
        WriteFile(dir + "/updater.img", plan.updater);
        manifest += "\n[row 8]\nname = Update.bin\nfile = updater.img\n";
    }
    WriteFile(dir + "/pkg.manifest", manifest);
    if (UPDATE_RunArgv({pack, "create", dir + "/pkg.manifest", package}, nullptr, "/dev/null", err.c_str()) != 0) {
        return ::testing::AssertionFailure() << "update-pack create: " << testsupport::ReadFile(err);
    }
    if (plan.damageData) {
        int fd = open(package.c_str(), O_WRONLY);
        pwrite(fd, "X", 1, 4096 + 10);
        close(fd);
    }
    if (plan.sign &&
        UPDATE_RunArgv({pack, "sign", "--key", key, package}, nullptr, "/dev/null", err.c_str()) != 0) {
        return ::testing::AssertionFailure() << "update-pack sign: " << testsupport::ReadFile(err);
    }
    return ::testing::AssertionSuccess();
}

// The request of "update -local DIR" with the given kinds.
inline UpdateRequest LocalRequest(const std::string& dir, uint16_t type)
{
    UpdateRequest r{};
    r.UpdateType = type;
    r.TransType = UPDATE_TRANS_LOCAL;
    r.PathFlag = 1;
    r.RebootFlag = 1;
    UPDATE_CopyText(r.path, dir.c_str());
    return r;
}

// The state of a fresh run, a scratch directory and an update log in it.
class DriverTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        testsupport::RequireRecorder();
        const PlatformProfile* profile = nullptr;
        ASSERT_EQ(PLATFORM_Init(&profile), 0);
        UPDATE_ResetProcessState();
        unlink(UPDATE_RATE_PATH);
        log_ = std::make_unique<testsupport::LogCapture>(dir_.Path("update.log"));
    }
    void TearDown() override { log_.reset(); }

    std::string Log() const { return log_->Text(); }

    testsupport::TempDir dir_;
    std::unique_ptr<testsupport::LogCapture> log_;
};

} // namespace drivertest
