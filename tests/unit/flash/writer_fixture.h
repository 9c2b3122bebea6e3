// Shared set-up of the partition writer tests. They run inside a simulated
// recorder: the writer reaches /tmp/busybox, /usr/sbin, /var/runtime, /proc
// and the simulated /dev/mtdN.
#pragma once
#include "base/platform.h"
#include "flash/writer.h"
#include "base/log.h"

#include "../tools/applet_run.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

class WriterTest : public AppletTest {
protected:
    static void SetUpTestSuite()
    {
        const PlatformProfile* profile = nullptr;
        ASSERT_EQ(PLATFORM_Init(&profile), 0);
    }

    void SetUp() override
    {
        testsupport::RequireRecorder();
        AppletTest::SetUp();
        log_.emplace(dir_ + "/update.log");
        unlink("/tmp/busybox");
    }

    void TearDown() override
    {
        log_.reset();
        unlink("/tmp/busybox");
    }

    // /tmp/busybox as the installation leaves it: the updater itself.
    static void LinkBusybox()
    {
        ASSERT_EQ(symlink(UPDATE_BINARY_DIR "/update", "/tmp/busybox"), 0);
    }

    // A /tmp/busybox that only records its arguments and exits with status.
    void FakeBusybox(int status) { FakeBusyboxScript("exit " + std::to_string(status) + "\n"); }
    // A /tmp/busybox that records its arguments, then runs the script's lines.
    void FakeBusyboxScript(const std::string& lines)
    {
        ASSERT_TRUE(testsupport::WriteFile("/tmp/busybox",
                                           "#!/bin/sh\necho \"$*\" >> " + dir_ + "/busybox.calls\n" + lines));
        ASSERT_EQ(chmod("/tmp/busybox", 0755), 0);
    }
    std::string BusyboxCalls() const { return ReadFile(dir_ + "/busybox.calls"); }

    // The message texts of the update log, one per record, without the
    // date, time and source prefix.
    std::vector<std::string> Messages() const { return log_->Messages(); }
    void ClearLog() { log_->Clear(); }

    // A package file: filler of `offset` bytes, then the image, then a tail.
    std::string Package(uint32_t offset, const std::string& image)
    {
        return Make("Program.bin", Bytes(offset, 1) + image + Bytes(777, 2));
    }

    // Junk written straight into a partition, so that an erase shows.
    void Prefill(const char* device, size_t n)
    {
        const std::string junk = Bytes(n, 90);
        ASSERT_EQ(RunUpdate({"flashcp", Make("junk", junk), device}).status, 0);
        ASSERT_TRUE(SameBytes(ReadDevice(device, 0, n), junk));
    }

    // The log and the flash after a write that only erased the partition.
    void ExpectErasedOnly(const std::string& busybox, const char* device, size_t partitionSize)
    {
        const std::vector<std::string> expected = {
            std::string("Begin write flash, mtd:") + device,
            busybox + " flash_eraseall " + device,
            "Write flash over.",
        };
        EXPECT_EQ(Messages(), expected);
        EXPECT_TRUE(SameBytes(ReadDevice(device, 0, partitionSize), Erased(partitionSize)));
    }

    std::optional<testsupport::LogCapture> log_;
};
