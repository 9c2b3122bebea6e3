// Runs an applet entry routine in a child process, as the updater's
// executable would, and collects its exit status and both output streams.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

struct AppletResult {
    int status; // exit status, or -1 when the child did not exit normally
    std::string out;
    std::string err;
};

inline std::string ReadWhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// With a null applet, args are executed as a program instead.
inline AppletResult RunApplet(int (*applet)(int, char**), std::vector<std::string> args)
{
    char outName[] = "/tmp/appletoutXXXXXX";
    char errName[] = "/tmp/appleterrXXXXXX";
    int outFd = mkstemp(outName);
    int errFd = mkstemp(errName);
    EXPECT_GE(outFd, 0);
    EXPECT_GE(errFd, 0);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(outFd, STDOUT_FILENO);
        dup2(errFd, STDERR_FILENO);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (applet == nullptr) {
            execv(argv[0], argv.data());
            _exit(127);
        }
        int rc = applet(static_cast<int>(args.size()), argv.data());
        fflush(nullptr);
        _exit(rc);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    AppletResult r{WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1, ReadWhole(outName), ReadWhole(errName)};
    close(outFd);
    close(errFd);
    unlink(outName);
    unlink(errName);
    return r;
}

// The updater's executable of this build, as /tmp/busybox links to it.
inline AppletResult RunUpdate(std::vector<std::string> args)
{
    args.insert(args.begin(), UPDATE_BINARY_DIR "/update");
    return RunApplet(nullptr, std::move(args));
}
