// The SHA-256 interface against the published test vectors, built once per
// library (UPDATE_SHA256_EXPECTED names the one the binary links).
#include "package/sha256.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string Hex(const unsigned char* d)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < UPDATE_SHA256_SIZE; ++i) {
        snprintf(b, sizeof b, "%02x", d[i]);
        s += b;
    }
    return s;
}

std::string Digest(const std::string& m)
{
    unsigned char d[UPDATE_SHA256_SIZE];
    EXPECT_TRUE(UPDATE_Sha256(m.data(), m.size(), d));
    return Hex(d);
}

TEST(Sha256, LinksTheLibraryItsProgramNames)
{
    EXPECT_STREQ(UpdateSha256::Library(), UPDATE_SHA256_EXPECTED);
}

TEST(Sha256, PublishedVectors)
{
    struct Case {
        std::string message;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) EXPECT_EQ(Digest(c.message), c.digest) << c.message.size();
}

// Pieces of every size and at every split give the one-shot digest, and a
// restarted state forgets what it took before.
TEST(Sha256, PiecesAndRestart)
{
    std::string m;
    for (int i = 0; i < 300; ++i) m += static_cast<char>(i * 37 + 11);
    const std::string whole = Digest(m);
    UpdateSha256 sha;
    unsigned char d[UPDATE_SHA256_SIZE];
    for (size_t cut = 0; cut <= m.size(); ++cut) {
        ASSERT_TRUE(sha.Restart());
        ASSERT_TRUE(sha.Update(m.data(), cut));
        ASSERT_TRUE(sha.Update(m.data() + cut, m.size() - cut));
        ASSERT_TRUE(sha.Finish(d));
        ASSERT_EQ(Hex(d), whole) << cut;
    }
    for (size_t piece : {size_t{1}, size_t{63}, size_t{64}, size_t{65}}) {
        ASSERT_TRUE(sha.Restart());
        ASSERT_TRUE(sha.Update("junk", 4));
        ASSERT_TRUE(sha.Restart());
        for (size_t at = 0; at < m.size(); at += piece) ASSERT_TRUE(sha.Update(m.data() + at, std::min(piece, m.size() - at)));
        ASSERT_TRUE(sha.Finish(d));
        EXPECT_EQ(Hex(d), whole) << piece;
    }
    // A finished state refuses more bytes until it is restarted.
    EXPECT_FALSE(sha.Update("x", 1));
    EXPECT_FALSE(sha.Finish(d));
}

} // namespace
