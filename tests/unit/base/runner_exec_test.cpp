// Programs the kernel refuses to execute: the runner reports them as
// programs that cannot be started and never hands their bytes to the shell.
#include "base/runner.h"
#include "support/support.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace {

using testsupport::Contains;
using testsupport::Exists;
using testsupport::LogCapture;
using testsupport::TempDir;

// The first 64 bytes of a 64-bit little-endian executable for a processor
// that does not exist (machine 0xBEEF).
std::string ForeignElfHeader()
{
    std::string h(64, '\0');
    h.replace(0, 7, "\x7f" "ELF\x02\x01\x01", 7);
    h[16] = 2; // executable
    h[18] = '\xef';
    h[19] = '\xbe';
    h[20] = 1; // version
    return h;
}

void MakeExecutable(const std::string& path, const std::string& bytes, mode_t mode = 0755)
{
    testsupport::WriteFile(path, bytes);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// PATH set for one test and put back afterwards.
class PathSetting {
public:
    explicit PathSetting(const std::string& value)
    {
        const char* old = getenv("PATH");
        had_ = old != nullptr;
        if (had_) old_ = old;
        setenv("PATH", value.c_str(), 1);
    }
    ~PathSetting()
    {
        if (had_) {
            setenv("PATH", old_.c_str(), 1);
        } else {
            unsetenv("PATH");
        }
    }

private:
    bool had_ = false;
    std::string old_;
};

TEST(RunnerExec, FilesTheKernelRefusesFailToStart)
{
    TempDir dir;
    LogCapture log(dir.Path("update.log"));
    const std::string marker = dir.Path("ran");
    // Each file, read as a script, would create the marker.
    const std::string script = "/bin/touch " + marker + "\n";
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"script without an interpreter line", script},
        {"image for another processor", ForeignElfHeader() + "\n" + script},
        {"image cut inside its header", ForeignElfHeader().substr(0, 20) + "\n" + script},
        {"empty file", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.Path("program");
        MakeExecutable(path, c.bytes);
        EXPECT_EQ(UPDATE_RunArgv({path, "x"}), 1);
        EXPECT_FALSE(Exists(marker));
        unlink(marker.c_str());
    }
    const std::string text = log.Text();
    size_t refused = 0;
    for (size_t at = 0; (at = text.find("Failed to exe cmd Exec format error", at)) != std::string::npos; ++at)
        ++refused;
    EXPECT_EQ(refused, std::size(cases)) << text;
}

// A bare name is searched along PATH in order: entries that cannot be
// executed are passed over, a file the kernel refuses ends the search.
TEST(RunnerExec, BareNamesAreSearchedAlongThePath)
{
    TempDir dir;
    LogCapture log(dir.Path("update.log"));
    ASSERT_EQ(mkdir(dir.Path("locked").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.Path("refused").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.Path("good").c_str(), 0755), 0);
    const std::string marker = dir.Path("ran");
    MakeExecutable(dir.Path("locked/tool"), "#!/bin/sh\nexit 7\n", 0644);
    MakeExecutable(dir.Path("refused/tool"), "/bin/touch " + marker + ".refused\n");
    MakeExecutable(dir.Path("good/tool"), "#!/bin/sh\n/bin/touch " + marker + ".good\nexit 3\n");

    {
        PathSetting path(dir.Path("missing") + ":" + dir.Path("locked") + ":" + dir.Path("good"));
        EXPECT_EQ(UPDATE_RunArgv({"tool"}), 3);
        EXPECT_TRUE(Exists(marker + ".good"));
    }
    {
        PathSetting path(dir.Path("refused") + ":" + dir.Path("good"));
        EXPECT_EQ(UPDATE_RunArgv({"tool"}), 1);
        EXPECT_FALSE(Exists(marker + ".refused"));
        EXPECT_TRUE(Contains(log.Text(), "Failed to exe cmd Exec format error"));
    }
    {
        // Only a file without execute permission: the search says so.
        PathSetting path(dir.Path("locked"));
        EXPECT_EQ(UPDATE_RunArgv({"tool"}), 1);
        EXPECT_TRUE(Contains(log.Text(), "Failed to exe cmd Permission denied"));
    }
    {
        PathSetting path(dir.Path("missing"));
        EXPECT_EQ(UPDATE_RunArgv({"tool"}), 1);
        EXPECT_TRUE(Contains(log.Text(), "Failed to exe cmd No such file or directory"));
    }
}

} // namespace
