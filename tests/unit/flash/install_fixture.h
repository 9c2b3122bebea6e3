// Shared set-up of the installation tests. They run inside a simulated
// recorder: the installation reaches /tmp, /var, /proc and /dev/mtdN.
#pragma once
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "acquire/progress_files.h"
#include "base/log.h"
#include "base/names.h"
#include "base/platform.h"
#include "base/progress.h"
#include "base/request.h"
#include "base/runner.h"
#include "flash/install.h"
#include "front/process_state.h"
#include "package/format.h"
#include "package/proved_package.h"
#include "support/support.h"

namespace installtest {

using testsupport::Exists;
using testsupport::ReadFile;
using testsupport::WriteFile;

// Every value published through the progress-rate file, in order: the file
// is a FIFO held open here, so no write is lost to a later one. Values are
// written without separators ("60" then "65" reads "6065").
class RateHistory {
public:
    RateHistory()
    {
        unlink(UPDATE_RATE_PATH);
        EXPECT_EQ(mkfifo(UPDATE_RATE_PATH, 0644), 0);
        fd_ = open(UPDATE_RATE_PATH, O_RDWR | O_NONBLOCK);
        EXPECT_GE(fd_, 0);
    }
    ~RateHistory()
    {
        // A FIFO left behind would block the recorder's copy at power off.
        if (fd_ >= 0) close(fd_);
        unlink(UPDATE_RATE_PATH);
    }
    RateHistory(const RateHistory&) = delete;
    RateHistory& operator=(const RateHistory&) = delete;
    std::string Take()
    {
        std::string out;
        char buf[256];
        for (;;) {
            ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }

private:
    int fd_ = -1;
};

struct Image {
    uint32_t row;
    std::string name;
    std::string data;
    uint32_t flashOffset = 0;
};

// A package as the worker holds it: the file, its table and its CRC.
struct Package {
    std::string path;
    uint32_t crc = 0;
    SubImageTable table;
};

// Writes a package: the header with the table, then the images one after
// another behind it.
inline Package WritePackage(const std::string& path, const std::vector<Image>& images)
{
    uint32_t rows = 0;
    for (const Image& im : images) rows = std::max(rows, im.row + 1);
    std::string file(UPDATE_HEADER_SIZE, '\0');
    memcpy(&file[UPDATE_COUNT_OFFSET], &rows, sizeof rows); // little-endian target and host
    for (const Image& im : images) {
        SubImageEntry e{};
        snprintf(e.name, sizeof e.name, "%s", im.name.c_str());
        e.offset = static_cast<uint32_t>(file.size());
        e.length = static_cast<uint32_t>(im.data.size());
        e.flashOffset = im.flashOffset;
        UPDATE_EncodeSubImageEntry(e, reinterpret_cast<unsigned char*>(&file[UPDATE_TABLE_OFFSET + im.row * UPDATE_ENTRY_SIZE]));
        file += im.data;
    }
    WriteFile(path, file);
    unlink((path + UPDATE_SIGNATURE_SUFFIX).c_str()); // an older package's
    Package pkg;
    pkg.path = path;
    const auto* data = reinterpret_cast<const unsigned char*>(file.data()) + UPDATE_HEADER_SIZE;
    pkg.crc = UPDATE_PackageCrcStep(data, file.size() - UPDATE_HEADER_SIZE, 0xFFFFFFFFu);
    EXPECT_TRUE(UPDATE_ReadSubImageTable(path.c_str(), &pkg.table));
    return pkg;
}

// What the maker does: a detached signature beside the file.
inline void Sign(const std::string& path)
{
    const std::string key = std::string(UPDATE_BINARY_DIR) + "/sim/keys/package-signing-key.pem";
    ASSERT_EQ(UPDATE_RunArgv({"openssl", "dgst", "-sha256", "-sign", key, "-out", path + UPDATE_SIGNATURE_SUFFIX,
                              path}),
              0);
}

// The first n bytes of a flash device.
inline std::string ReadDevice(const char* device, size_t n)
{
    return testsupport::ReadDevice(device, 0, n);
}

// Distinct contents for each image: the shared pattern shifted by a seed.
inline std::string ImageData(size_t size, size_t seed)
{
    return testsupport::Pattern(seed * 7919, size);
}

// Lines of a recorder's calls file (the dispatcher and the NAND tools record
// their arguments there).
inline std::vector<std::string> Calls(const std::string& program)
{
    return testsupport::StateLines("calls/" + program);
}

// The position of each needle in the text, in order; fails when one is
// missing or out of order.
inline ::testing::AssertionResult InOrder(const std::string& text, const std::vector<std::string>& needles)
{
    size_t at = 0;
    for (const std::string& n : needles) {
        size_t found = text.find(n, at);
        if (found == std::string::npos) {
            return ::testing::AssertionFailure() << "\"" << n << "\" missing or out of order in:\n" << text;
        }
        at = found + n.size();
    }
    return ::testing::AssertionSuccess();
}

inline void MakeExecutable(const std::string& path, const std::string& script)
{
    WriteFile(path, script);
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
}

// The fixed device paths the installation leaves behind, removed before and
// after each test.
inline void CleanDevicePaths()
{
    for (const char* p : {UPDATE_UPDATER_PATH, "/tmp/update", UPDATE_PACKAGE_PATH, UPDATE_SIGNATURE_PATH,
                          "/tmp/lnAll.bin", "/tmp/lnAll.bin.sig", "/tmp/lnUboot.bin", "/tmp/lnUboot.bin.sig",
                          "/tmp/lnuImage.bin", "/tmp/lnuImage.bin.sig", "/tmp/lnProgram.bin",
                          "/tmp/lnProgram.bin.sig", "/tmp/lnBootlog.bin", "/tmp/lnBootlog.bin.sig"}) {
        unlink(p);
    }
    testsupport::RemoveTree("/tmp/oem");
}

class InstallTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        testsupport::RequireRecorder();
        const PlatformProfile* profile = nullptr;
        ASSERT_EQ(PLATFORM_Init(&profile), 0);
    }

    void SetUp() override
    {
        CleanDevicePaths();
        UPDATE_ResetProcessState();
        log_ = std::make_unique<testsupport::LogCapture>(dir_.Path("update.log"));
    }

    void TearDown() override
    {
        log_.reset();
        CleanDevicePaths();
    }

    std::string Log() const { return log_->Text(); }
    // A fresh update log, for the next case of a table.
    void ClearLog() { log_->Clear(); }

    // /tmp/busybox as the installation leaves it: the updater itself.
    static void LinkBusybox() { ASSERT_EQ(symlink(UPDATE_BINARY_DIR "/update", UPDATE_UPDATER_PATH), 0); }

    // A /tmp/busybox that records its arguments and fails the erase of one
    // device with status 3; everything else goes to the updater's applets.
    void FailingEraseBusybox(const std::string& device)
    {
        MakeExecutable(UPDATE_UPDATER_PATH, "#!/bin/sh\necho \"$*\" >> " + dir_.Path("busybox.calls") +
                                                "\n[ \"$*\" = \"flash_eraseall " + device + "\" ] && exit 3\nexec " +
                                                UPDATE_BINARY_DIR "/update \"$@\"\n");
    }
    std::string BusyboxCalls() const { return ReadFile(dir_.Path("busybox.calls")); }
    // The devices erased through that /tmp/busybox, in order, each followed by a blank.
    std::string BusyboxErases() const
    {
        std::string erases;
        const std::string calls = BusyboxCalls();
        for (size_t at = 0; (at = calls.find("flash_eraseall ", at)) != std::string::npos;) {
            at += strlen("flash_eraseall ");
            erases += calls.substr(at, calls.find('\n', at) - at) + " ";
        }
        return erases;
    }

    // The context the worker hands over: the package proved (signed first
    // when it is not), its table and the CRC its header promised.
    InstallContext Context(const UpdateRequest& req, const Package& pkg, uint32_t mask, const char* name = "All.bin")
    {
        if (!Exists(pkg.path + UPDATE_SIGNATURE_SUFFIX)) Sign(pkg.path);
        proofs_.push_back(std::make_unique<ProvedPackage>());
        ProvedPackage& proved = *proofs_.back();
        EXPECT_EQ(UPDATE_ProveFile(pkg.path.c_str(), UPDATE_PACKAGE_PATH, &proved), 0) << pkg.path;
        return InstallContext{&req, mask, name, proved.path.c_str(), &pkg.table, pkg.crc, &proved};
    }

    testsupport::TempDir dir_;
    std::unique_ptr<testsupport::LogCapture> log_;
    std::vector<std::unique_ptr<ProvedPackage>> proofs_;
};

} // namespace installtest
