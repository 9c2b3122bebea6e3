// A scratch directory with the update log opened inside it.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "base/log.h"

class ScratchDirTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/customtestXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        UPDATE_OpenLogAt(Path("update.log").c_str());
    }
    void TearDown() override
    {
        UPDATE_CloseLog();
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    static std::string ReadFile(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static void WriteFile(const std::string& path, const std::string& text)
    {
        std::ofstream(path, std::ios::binary) << text;
    }
    // The log so far; records are flushed as they are written.
    std::string Log() const { return ReadFile(Path("update.log")); }

    std::string dir_;
};
