// Temporary files and a captured update log for the package tests.
#pragma once
#include "base/log.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/support.h"

using Bytes = std::vector<unsigned char>;

inline Bytes RandomBytes(size_t n, unsigned seed)
{
    std::string s = testsupport::RandomBytes(n, seed);
    return Bytes(s.begin(), s.end());
}

inline void WriteBytes(const std::string& path, const Bytes& data)
{
    ASSERT_TRUE(testsupport::WriteFile(path, std::string(data.begin(), data.end()))) << path;
}

inline Bytes ReadBytes(const std::string& path)
{
    std::string s = testsupport::ReadFile(path);
    return Bytes(s.begin(), s.end());
}

// A directory of its own under base and an update log inside it.
using PackageTest = testsupport::LoggedScratchTest;
