// The ground floor's read loops and little-endian fields.
#include "base/endian.h"
#include "base/owners.h"
#include "support/support.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

using testsupport::TempDir;

// A pipe hands the data over in the pieces it was written in: the full read
// gathers them and stops short only at the end.
TEST(ReadFull, GathersPiecesUntilLengthOrEnd)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(p[0]);
        for (const char* piece : {"abc", "defg", "hij"}) {
            if (write(p[1], piece, strlen(piece)) < 0) _exit(1);
            // The pause gives the reader time to drain one piece before the next arrives, so a
            // single read would most likely return 3 bytes, not 8.
            usleep(20 * 1000);
        }
        _exit(0);
    }
    // As long as the parent held its own write end open, the pipe would never report its end and
    // the last reads would block.
    close(p[1]);
    UniqueFd in(p[0]);
    char buf[16] = {};
    // "abc" and "defg" give 7 bytes and the eighth is the "h" of the last piece, so "ij" stays in
    // the pipe for the next call.
    EXPECT_EQ(UPDATE_ReadFull(in.get(), buf, 8), 8);
    EXPECT_EQ(std::string(buf, 8), "abcdefgh");
    EXPECT_EQ(UPDATE_ReadFull(in.get(), buf, sizeof buf), 2);
    EXPECT_EQ(std::string(buf, 2), "ij");
    EXPECT_EQ(UPDATE_ReadFull(in.get(), buf, sizeof buf), 0);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(status, 0);

    // Reading a directory fails with EISDIR, which must come back as -1 and not as the 0 that
    // means the end.
    UniqueFd dir(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_EQ(UPDATE_ReadFull(dir.get(), buf, sizeof buf), -1);
}

TEST(ReadFull, AtAnOffsetLeavesThePositionAlone)
{
    TempDir dir;
    testsupport::WriteFile(dir.Path("f"), "0123456789");
    UniqueFd fd(open(dir.Path("f").c_str(), O_RDONLY | O_CLOEXEC));
    char buf[8] = {};
    ASSERT_EQ(UPDATE_ReadFull(fd.get(), buf, 2), 2);
    EXPECT_EQ(UPDATE_ReadFullAt(fd.get(), buf, sizeof buf, 6), 4);
    EXPECT_EQ(std::string(buf, 4), "6789");
    // The first read moved the position to 2 and the read at offset 6 left it there, so this one
    // starts at "2".
    EXPECT_EQ(UPDATE_ReadFull(fd.get(), buf, 3), 3);
    EXPECT_EQ(std::string(buf, 3), "234");
}

TEST(Le32, FirstByteIsTheLowest)
{
    const unsigned char bytes[] = {0x78, 0x56, 0x34, 0x12, 0xff};
    EXPECT_EQ(UPDATE_GetLe32(bytes), 0x12345678u);
    EXPECT_EQ(UPDATE_GetLe32(bytes + 1), 0xff123456u); // unaligned
    // The 0xaa lies just past the four-byte field and must survive the write.
    unsigned char out[5] = {0, 0, 0, 0, 0xaa};
    UPDATE_PutLe32(out, 0xdeadbeefu);
    const unsigned char expected[] = {0xef, 0xbe, 0xad, 0xde, 0xaa};
    EXPECT_EQ(memcmp(out, expected, sizeof out), 0);
}

} // namespace
