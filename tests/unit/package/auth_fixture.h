// Shared by the signature tests: keys made with openssl once per test
// process, and a temporary directory with a small package per test.
#pragma once
#include "base/log.h"
#include "base/runner.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/support.h"

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::WriteFile;

// The keys, made on first use (RSA generation is the slow part) and removed
// when the process ends: ec and ec-other (P-256), ec384, rsa2048, rsa1024,
// rsa2047.
class TestKeys {
public:
    static const TestKeys& Get()
    {
        static TestKeys keys;
        return keys;
    }
    std::string Priv(const std::string& name) const { return m_dir + "/" + name + ".pem"; }
    std::string Pub(const std::string& name) const { return m_dir + "/" + name + ".pub.pem"; }

private:
    TestKeys()
    {
        m_dir = testsupport::MakeTempDir();
        if (m_dir.empty()) {
            ADD_FAILURE() << "no scratch directory for the keys";
            return;
        }
        Make("ec", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"});
        Make("ec-other", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"});
        Make("ec384", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"});
        Make("rsa2048", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"});
        Make("rsa1024", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024"});
        // One bit short of the least: its modulus still takes 256 bytes.
        Generate("rsa2047", {"openssl", "genrsa", "-out", Priv("rsa2047"), "2047"});
    }
    ~TestKeys()
    {
        testsupport::RemoveTree(m_dir);
    }
    void Make(const std::string& name, std::vector<std::string> opts)
    {
        std::vector<std::string> gen = {"openssl", "genpkey"};
        gen.insert(gen.end(), opts.begin(), opts.end());
        gen.insert(gen.end(), {"-out", Priv(name)});
        Generate(name, gen);
    }
    // gen writes the private key to Priv(name); the public one is taken from it.
    void Generate(const std::string& name, const std::vector<std::string>& gen)
    {
        std::string err = m_dir + "/openssl.err";
        EXPECT_EQ(UPDATE_RunArgv(gen, nullptr, nullptr, err.c_str()), 0) << ReadFile(err);
        EXPECT_EQ(UPDATE_RunArgv({"openssl", "pkey", "-in", Priv(name), "-pubout", "-out", Pub(name)}, nullptr,
                                 nullptr, err.c_str()),
                  0)
            << ReadFile(err);
    }
    std::string m_dir;
};

class AuthTest : public testsupport::LoggedScratchTest {
protected:
    static std::string Priv(const std::string& name) { return TestKeys::Get().Priv(name); }
    static std::string Pub(const std::string& name) { return TestKeys::Get().Pub(name); }

    void SetUp() override
    {
        LoggedScratchTest::SetUp();
        pkg_ = dir_ + "/Program.bin";
        sig_ = pkg_ + ".sig";
        // A header-sized block, then data whose package CRC is known.
        WriteFile(pkg_, std::string(HEADER_BYTES, 'h') + "123456789");
    }

    // What a vendor runs: "openssl dgst -sha256 -sign KEY -out FILE.sig FILE".
    void SignWithOpenssl(const std::string& keyName)
    {
        std::string err = dir_ + "/openssl.err";
        ASSERT_EQ(UPDATE_RunArgv({"openssl", "dgst", "-sha256", "-sign", Priv(keyName), "-out", sig_, pkg_}, nullptr,
                                 nullptr, err.c_str()),
                  0)
            << ReadFile(err);
    }
    // The log records written since the last call.
    std::vector<std::string> TakeLog()
    {
        std::vector<std::string> lines = testsupport::Lines(Log());
        ClearLog();
        return lines;
    }
    void FlipByte(size_t offset)
    {
        std::fstream f(pkg_, std::ios::binary | std::ios::in | std::ios::out);
        f.seekg(static_cast<std::streamoff>(offset));
        char c = 0;
        f.get(c);
        f.seekp(static_cast<std::streamoff>(offset));
        f.put(static_cast<char>(c ^ 0x01));
    }

    static constexpr size_t HEADER_BYTES = 4096;
    static constexpr uint32_t DATA_CRC = 58124007; // CRC-32/MPEG-2 of "123456789"
    std::string pkg_;
    std::string sig_;
};
