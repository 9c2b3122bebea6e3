// Temporary files and a captured update log for the package tests.
#pragma once
#include "base/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using Bytes = std::vector<unsigned char>;

inline Bytes RandomBytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    Bytes b(n);
    for (auto& c : b) c = static_cast<unsigned char>(gen());
    return b;
}

inline void WriteBytes(const std::string& path, const Bytes& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    ASSERT_TRUE(out.good()) << path;
}

inline Bytes ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A directory of its own under base (mkdtemp) and an update log inside it.
class PackageTest : public ::testing::Test {
protected:
    explicit PackageTest(const char* base = "/tmp") : base_(base) {}
    void SetUp() override
    {
        std::string tmpl = base_ + "/pkgtestXXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        logPath_ = dir_ + "/update.log";
        UPDATE_OpenLogAt(logPath_.c_str());
    }
    void TearDown() override
    {
        UPDATE_CloseLog();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    // The log so far; the log goes on afterwards.
    std::string Log()
    {
        UPDATE_CloseLog();
        std::ifstream in(logPath_);
        std::stringstream ss;
        ss << in.rdbuf();
        UPDATE_OpenLogAt(logPath_.c_str());
        return ss.str();
    }
    void ClearLog()
    {
        UPDATE_CloseLog();
        truncate(logPath_.c_str(), 0);
        UPDATE_OpenLogAt(logPath_.c_str());
    }

    std::string base_;
    std::string dir_;
    std::string logPath_;
};
