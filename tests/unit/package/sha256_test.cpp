// The SHA-256 interface against the published test vectors, built once per
// library (UPDATE_SHA256_EXPECTED names the one the binary links).
#include "package/sha256.h"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/if_alg.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Set in a run of this binary whose kernel socket family is taken away.
constexpr const char* kNoKernelVar = "UPDATE_SHA256_TEST_NO_KERNEL";

// Whether the kernel gives this process a sha256 transform at all, asked
// without the code under test.
bool KernelHasSha256()
{
    int s = socket(AF_ALG, SOCK_SEQPACKET, 0);
    if (s < 0) return false;
    sockaddr_alg sa{};
    sa.salg_family = AF_ALG;
    strcpy(reinterpret_cast<char*>(sa.salg_type), "hash");
    strcpy(reinterpret_cast<char*>(sa.salg_name), "sha256");
    bool ok = bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    close(s);
    return ok;
}

std::string Digest(const std::string& m)
{
    unsigned char d[UPDATE_SHA256_SIZE];
    EXPECT_TRUE(UPDATE_Sha256(m.data(), m.size(), d));
    return UPDATE_Sha256Hex(d);
}

TEST(Sha256, LinksTheLibraryItsProgramNames)
{
    std::string want = UPDATE_SHA256_EXPECTED;
    if (want == "kernel" && getenv(kNoKernelVar) != nullptr) want = "mbedtls";
    if (want == "kernel" && !KernelHasSha256()) GTEST_SKIP() << "this kernel offers no sha256 socket: its path is untested here";
    EXPECT_EQ(UpdateSha256::Library(), want);
}

// The kernel's file where the kernel has no crypto socket family: every case
// of this binary again, in a run whose socket(AF_ALG) fails as on a kernel
// built without it.
TEST(Sha256, WithoutTheKernelsSocketFamilyMbedtlsComputesIt)
{
    if (std::string(UPDATE_SHA256_EXPECTED) != "kernel") GTEST_SKIP() << "not the kernel's file";
    if (getenv(kNoKernelVar) != nullptr) GTEST_SKIP() << "the run without it";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_ALG, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAFNOSUPPORT),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
            _exit(90);
        setenv(kNoKernelVar, "1", 1);
        execl("/proc/self/exe", "sha256_test", "--gtest_filter=Sha256.*", static_cast<char*>(nullptr));
        _exit(91);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the run without the socket family failed (90, 91: it could not start)";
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
        ASSERT_EQ(UPDATE_Sha256Hex(d), whole) << cut;
    }
    for (size_t piece : {size_t{1}, size_t{63}, size_t{64}, size_t{65}}) {
        ASSERT_TRUE(sha.Restart());
        ASSERT_TRUE(sha.Update("junk", 4));
        ASSERT_TRUE(sha.Restart());
        for (size_t at = 0; at < m.size(); at += piece) ASSERT_TRUE(sha.Update(m.data() + at, std::min(piece, m.size() - at)));
        ASSERT_TRUE(sha.Finish(d));
        EXPECT_EQ(UPDATE_Sha256Hex(d), whole) << piece;
    }
    // A finished state refuses more bytes until it is restarted.
    EXPECT_FALSE(sha.Update("x", 1));
    EXPECT_FALSE(sha.Finish(d));
}

} // namespace
