// Shared set-up of the partition writer tests. They run inside a simulated
// recorder: the writer reaches /tmp/busybox, /usr/sbin, /var/runtime, /proc
// and the simulated /dev/mtdN.
#pragma once
#include "flash/platform.h"
#include "flash/writer.h"
#include "front/log.h"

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

    std::string logPath_;
};
