// Running other programs: through the shell for fixed command lines, and as
// argument lists (no shell) for anything that carries outside input.
#pragma once
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

// POSIX system() semantics: 0, the exit status 1..255, or -1 when the shell
// could not start or the command was ended by a signal. Logs nothing.
int UPDATE_RunShell(const char* cmdLine);

// Runs argv[0] (looked up along PATH when it has no slash) with argv, which
// ends with a null entry. A file the kernel cannot execute is not started
// ("Failed to exe cmd", status 1), not run as a shell script. workDir, outFile (truncated, receives standard
// output) and errFile (appended, receives error output) are optional.
// Gives the exit status 0..255, -1 when killed by a signal or the wait
// failed, another negative value when no child could be created.
int UPDATE_RunArgv(const char* const argv[], const char* workDir = nullptr,
                   const char* outFile = nullptr, const char* errFile = nullptr);
int UPDATE_RunArgv(const std::vector<std::string>& args, const char* workDir = nullptr,
                   const char* outFile = nullptr, const char* errFile = nullptr);

// What UPDATE_RunGroup tells about its child: started with its pid (the
// number of its group too) once it exists, ended once it has ended but
// before it is reaped, so that until ended returns the pid and the group are
// still the child's. Either may be empty.
struct RunGroupHooks {
    std::function<void(pid_t)> started;
    std::function<void()> ended;
};

// As UPDATE_RunArgv, for a child that may have to be ended as a whole: it
// leads a process group of its own, which holds the terminal while it runs
// when this process's group holds it in the foreground. A stop of the child
// is not waited out.
int UPDATE_RunGroup(const std::vector<std::string>& args, const RunGroupHooks& hooks);

// Size of the buffer for the running executable's path: at most 63 characters.
constexpr size_t UPDATE_EXE_PATH_SIZE = 64;
// The running executable's path (from /proc/self/exe) into path. 0, or -1
// with "read update link failed, error: %s" when it cannot be read or is
// too long.
int UPDATE_ReadExePath(char (&path)[UPDATE_EXE_PATH_SIZE]);

// The words of args joined by single blanks, as logged for a command.
std::string UPDATE_JoinWords(const std::vector<std::string>& args);

// Splits a fixed line (< 512 characters, <= 30 words of <= 63 characters)
// at blanks and tabs and runs it through UPDATE_RunArgv. -1 for a line
// breaking a limit; ENOMEM (positive, as the device's callers expect the
// system error number) when the word slots cannot be had.
int UPDATE_RunCmdLine(const char* cmdLine);

// "killall daemon core" once, then a pause; sets the daemons-stopped flag.
void UPDATE_StopDaemons(unsigned pauseSeconds = 1);
int UPDATE_DaemonsStopped();
// The flag cleared, as at program start; part of UPDATE_ResetProcessState.
void UPDATE_ResetDaemonsStopped();

int UPDATE_CleanTmpFiles();
int UPDATE_CleanAllTmpFiles();
