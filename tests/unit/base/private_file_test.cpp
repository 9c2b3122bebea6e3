// Working files made anew under names another user may have planted
// something at, and the test for a program root may run; on the recorder,
// where the test runs as root and user nobody exists.
#include "base/private_file.h"
#include "base/owners.h"
#include "support/support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

// Owner and group of whatever the tests plant as another user's; it must differ from 0, which the
// checks take as root.
constexpr uid_t kNobody = 65534;

// Gives each test a fresh directory with a victim file whose content must survive, and a work path
// at which nothing exists yet.
class PrivateFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        testsupport::RequireRecorder();
        // Others must not be able to write here, because UPDATE_IsTrustedProgram also judges the
        // directory a program lies in.
        ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
        path_ = dir_.Path("work");
        victim_ = dir_.Path("victim");
        WriteFile(victim_, "kept");
    }
    testsupport::TempDir dir_;
    std::string path_;
    std::string victim_;
};

TEST_F(PrivateFile, WhateverLiesThereIsReplacedByAFileOfOurOwn)
{
    struct Case {
        const char* what;
        void (*plant)(const std::string& path, const std::string& victim);
    } cases[] = {
        {"nothing", [](const std::string&, const std::string&) {}},
        {"a link to a file of root's",
         [](const std::string& p, const std::string& v) { ASSERT_EQ(symlink(v.c_str(), p.c_str()), 0); }},
        {"a dangling link", [](const std::string& p, const std::string&) { ASSERT_EQ(symlink("/nowhere", p.c_str()), 0); }},
        {"another user's file open to all",
         [](const std::string& p, const std::string&) {
             // Root writes the file first and gives it away last, so what lies at the path is a
             // finished file of another user with mode 0666.
             WriteFile(p, "planted");
             ASSERT_EQ(chmod(p.c_str(), 0666), 0);
             ASSERT_EQ(chown(p.c_str(), kNobody, kNobody), 0);
         }},
        {"a FIFO", [](const std::string& p, const std::string&) { ASSERT_EQ(mkfifo(p.c_str(), 0666), 0); }},
    };
    // With this mask a plain open asking for 0755 would give 0700, so the mode check below shows
    // whether the mode is set regardless of the mask.
    mode_t mask = umask(077);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears away the file of the round before, since symlink and mkfifo fail on a name that
        // exists. In the first round there is nothing to remove, and the result is ignored.
        unlink(path_.c_str());
        c.plant(path_, victim_);
        UniqueFd fd(UPDATE_CreatePrivateFile(path_.c_str(), 0755));
        ASSERT_TRUE(fd);
        ASSERT_TRUE(UPDATE_WriteAll(fd.get(), "new", 3));
        struct stat st {};
        // lstat looks at the name itself, so a link left in place would show up as a link and not
        // as the file it leads to.
        ASSERT_EQ(lstat(path_.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0755u); // the umask neither takes nor adds
        EXPECT_TRUE(UPDATE_IsRootsClosedFile(st));
        EXPECT_EQ(ReadFile(path_), "new");
        // Had the planted link been followed, the victim would now hold "new".
        EXPECT_EQ(ReadFile(victim_), "kept");
    }
    // The mask belongs to the whole process and would otherwise carry over to later tests.
    umask(mask);
}

TEST_F(PrivateFile, ProgramsRootMayRun)
{
    const std::string prog = dir_.Path("prog");
    const std::string link = dir_.Path("link");
    struct Case {
        const char* what;
        void (*make)(const std::string& prog, const std::string& link);
        const char* path; // "prog" or "link"
        bool trusted;
    } cases[] = {
        {"root's, closed to others", [](const std::string&, const std::string&) {}, "prog", true},
        {"another user's",
         [](const std::string& p, const std::string&) { ASSERT_EQ(chown(p.c_str(), kNobody, kNobody), 0); }, "prog",
         false},
        {"writable by its group", [](const std::string& p, const std::string&) { ASSERT_EQ(chmod(p.c_str(), 0775), 0); },
         "prog", false},
        {"not executable", [](const std::string& p, const std::string&) { ASSERT_EQ(chmod(p.c_str(), 0644), 0); },
         "prog", false},
        {"root's link straight to it",
         [](const std::string& p, const std::string& l) { ASSERT_EQ(symlink(p.c_str(), l.c_str()), 0); }, "link",
         true},
        {"another user's link to it",
         [](const std::string& p, const std::string& l) {
             ASSERT_EQ(symlink(p.c_str(), l.c_str()), 0);
             // lchown changes the owner of the link itself; chown would follow it and give away
             // the program, which is a different case.
             ASSERT_EQ(lchown(l.c_str(), kNobody, kNobody), 0);
         },
         "link", false},
        {"a relative link", [](const std::string&, const std::string& l) { ASSERT_EQ(symlink("prog", l.c_str()), 0); },
         "link", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(link.c_str());
        // Each case starts from the same accepted program, because the one before may have left
        // another owner or mode behind.
        WriteFile(prog, "#!/bin/sh\n");
        ASSERT_EQ(chown(prog.c_str(), 0, 0), 0);
        ASSERT_EQ(chmod(prog.c_str(), 0755), 0);
        c.make(prog, link);
        EXPECT_EQ(UPDATE_IsTrustedProgram((std::string(c.path) == "prog" ? prog : link).c_str()), c.trusted);
    }
    // In a directory another user can write, nothing is trusted.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);
    // The last case above changed only the link, so the program itself is still acceptable and the
    // directory's mode alone decides the answer.
    EXPECT_FALSE(UPDATE_IsTrustedProgram(prog.c_str()));
    // With the sticky bit, other users may add names but cannot remove or rename root's file, so
    // the program is accepted again although the directory is writable to all.
    ASSERT_EQ(chmod(dir_.path().c_str(), 01777), 0);
    EXPECT_TRUE(UPDATE_IsTrustedProgram(prog.c_str()));
}

} // namespace
