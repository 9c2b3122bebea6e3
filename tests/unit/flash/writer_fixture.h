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
#include <fcntl.h>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

class WriterTest : public TempDir {
protected:
    static void SetUpTestSuite()
    {
        const PlatformProfile* profile = nullptr;
        ASSERT_EQ(PLATFORM_Init(&profile), 0);
    }

    void SetUp() override
    {
        TempDir::SetUp();
        logPath_ = dir_ + "/update.log";
        UPDATE_OpenLogAt(logPath_.c_str());
        unlink("/tmp/busybox");
    }

    void TearDown() override
    {
        UPDATE_CloseLog();
        unlink("/tmp/busybox");
        TempDir::TearDown();
    }

    // /tmp/busybox as the installation leaves it: the updater itself.
    static void LinkBusybox()
    {
        ASSERT_EQ(symlink(UPDATE_BINARY_DIR "/update", "/tmp/busybox"), 0);
    }

    // A /tmp/busybox that only records its arguments and exits with status.
    void FakeBusybox(int status)
    {
        std::ofstream("/tmp/busybox") << "#!/bin/sh\necho \"$*\" >> " << dir_ << "/busybox.calls\nexit " << status
                                      << "\n";
        ASSERT_EQ(chmod("/tmp/busybox", 0755), 0);
    }
    std::string BusyboxCalls() const { return ReadWhole(dir_ + "/busybox.calls"); }

    // The message texts of the update log, one per record, without the
    // date, time and source prefix.
    std::vector<std::string> Messages()
    {
        UPDATE_CloseLog();
        std::vector<std::string> out;
        std::istringstream in(ReadWhole(logPath_));
        for (std::string line; std::getline(in, line);) {
            size_t close = line.find(']');
            out.push_back(close == std::string::npos ? line : line.substr(close + 1));
        }
        UPDATE_OpenLogAt(logPath_.c_str());
        return out;
    }

    void ClearLog()
    {
        UPDATE_CloseLog();
        std::ofstream(logPath_, std::ios::trunc).close();
        UPDATE_OpenLogAt(logPath_.c_str());
    }

    // A package file: filler of `offset` bytes, then the image, then a tail.
    std::string Package(uint32_t offset, const std::string& image)
    {
        std::string path = dir_ + "/Program.bin";
        std::ofstream(path, std::ios::binary) << Bytes(offset, 1) << image << Bytes(777, 2);
        return path;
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

    std::string logPath_;
};
