/*
 * Runs real child processes through the three ways of starting a command: a shell text, a ready
 * list of arguments, and a line that the runner splits into words itself. The exit status comes
 * back as the result, and -1 stands for a child killed by a signal or a line refused for its
 * length or its words. Each test has its own directory, which holds the log as well, since several
 * outcomes can be told apart only by their log message.
 */
#include "base/runner.h"
#include "base/log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

class RunnerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name into this array, so it cannot be a string literal.
        char tmpl[] = "/tmp/runnertestXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        UPDATE_OpenLogAt((dir_ + "/update.log").c_str());
    }
    void TearDown() override
    {
        UPDATE_CloseLog();
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string Read(const std::string& name)
    {
        std::ifstream in(dir_ + "/" + name);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::string Log()
    {
        // Closed first so that all messages are in the file when it is read, then opened again for
        // the rest of the test.
        UPDATE_CloseLog();
        std::string s = Read("update.log");
        UPDATE_OpenLogAt((dir_ + "/update.log").c_str());
        return s;
    }
    std::string dir_;
};

TEST_F(RunnerTest, ShellResults)
{
    EXPECT_EQ(UPDATE_RunShell("exit 0"), 0);
    EXPECT_EQ(UPDATE_RunShell("exit 3"), 3);
    EXPECT_EQ(UPDATE_RunShell("exit 255"), 255);
    EXPECT_EQ(UPDATE_RunShell("kill -9 $$"), -1);
}

TEST_F(RunnerTest, ArgvResultsAndMessages)
{
    EXPECT_EQ(UPDATE_RunArgv({"/bin/sh", "-c", "exit 3"}), 3);
    EXPECT_EQ(UPDATE_RunArgv({"true"}), 0); // looked up along PATH

    EXPECT_EQ(UPDATE_RunArgv({"/bin/sh", "-c", "kill -9 $$"}), -1);
    EXPECT_NE(Log().find("killed by signal 9"), std::string::npos);

    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_RunArgv({"/nonexistent/program", "x"}), 1);
    std::string out = testing::internal::GetCapturedStdout();
    // A program that cannot be started gives 1, the same as a program that exits with 1; this
    // message on standard output is what tells them apart.
    EXPECT_EQ(out, "Failed to exe cmd No such file or directory\n");
}

TEST_F(RunnerTest, ArgumentsReachProgramUnchangedWithDirAndFiles)
{
    // Blanks, quotes, a semicolon and a command substitution, each of which a shell would act on
    // if the argument passed through one.
    const std::string tricky = "a b'c\"d;e $(id)";
    std::string out = dir_ + "/out";
    std::string err = dir_ + "/err";
    {
        // The two files start with content because they are treated differently: the output file
        // is emptied first, the error file is added to.
        std::ofstream(out) << "old content that must go\n";
        std::ofstream(err) << "kept\n";
    }
    // After the script text, "sh" becomes $0 and the tricky word $1. The printed working directory
    // shows that the second parameter took effect.
    EXPECT_EQ(UPDATE_RunArgv({"/bin/sh", "-c", "printf '%s|' \"$1\" \"$(pwd)\"; echo oops >&2", "sh", tricky},
                             dir_.c_str(), out.c_str(), err.c_str()),
              0);
    EXPECT_EQ(Read("out"), tricky + "|" + dir_ + "|");
    EXPECT_EQ(Read("err"), "kept\noops\n");
}

TEST_F(RunnerTest, StoppedAndContinuedChildIsWaitedFor)
{
    // A grandchild continues the stopped shell, which then exits with 4.
    EXPECT_EQ(UPDATE_RunArgv({"/bin/sh", "-c", "(sleep 0.3; kill -CONT $$) & kill -STOP $$; sleep 0.3; exit 4"}), 4);
    std::string log = Log();
    EXPECT_NE(log.find("stopped by signal 19"), std::string::npos) << log;
    EXPECT_NE(log.find("continued by signal"), std::string::npos) << log;
}

TEST_F(RunnerTest, CmdLineLimits)
{
    std::string base = "/bin/true";
    // "/bin/true" has 9 characters, so 502 blanks bring the line to 511, the longest accepted. One
    // more is refused before anything runs.
    std::string line511 = base + std::string(511 - base.size(), ' ');
    EXPECT_EQ(UPDATE_RunCmdLine(line511.c_str()), 0);
    std::string line512 = line511 + "x";
    EXPECT_EQ(UPDATE_RunCmdLine(line512.c_str()), -1);
    EXPECT_NE(Log().find("Invalid argument: cmd len 512"), std::string::npos);

    std::string words30 = "/bin/true";
    // The program and 29 times "w" make 30 words, the most accepted. The next one has index 30,
    // counted from 0, and "thirty-first" is 12 characters long, which is what the message reports.
    for (int i = 1; i < 30; ++i) words30 += " w";
    EXPECT_EQ(UPDATE_RunCmdLine(words30.c_str()), 0);
    EXPECT_EQ(UPDATE_RunCmdLine((words30 + " thirty-first").c_str()), -1);
    EXPECT_NE(Log().find("Invalid argument: arg num 30 arg len 12"), std::string::npos);

    // The long word follows the program and four letters, so its index is 5.
    std::string longSixth = "/bin/true a b c d " + std::string(64, 'x');
    EXPECT_EQ(UPDATE_RunCmdLine(longSixth.c_str()), -1);
    EXPECT_NE(Log().find("Invalid argument: arg num 5 arg len 64"), std::string::npos);
}

TEST_F(RunnerTest, CmdLineSeparatorsGiveNoEmptyWords)
{
    // An empty argument would make test(1) fail with status 2.
    std::string counting = " \t /usr/bin/test  \t 3 \t -eq   3 ";
    EXPECT_EQ(UPDATE_RunCmdLine(counting.c_str()), 0);
    std::string wrong = "/usr/bin/test 3 -eq  4";
    // Status 1 means that test compared 3 with 4 and found them different, so the words did arrive
    // in their places.
    EXPECT_EQ(UPDATE_RunCmdLine(wrong.c_str()), 1);
}

} // namespace
