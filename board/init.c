// PID 1 of the emulated board.
//
// Mounts the kernel's file systems, starts /board/run and waits for it. A
// SIGTERM is a reboot request, as on the recorder: the first one runs
// /board/on-reboot (when a scenario has put it there) while every other
// process is stopped, so that what it reads back is what the updater left
// before its reset, and then lets them go on. When /board/run ends the board
// powers off; a reset through /proc/rmc/test ends the run from the kernel.
// Everything goes to the console, where the board test reads it.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static const char kRun[] = "/board/run";
static const char kOnReboot[] = "/board/on-reboot";

static void Say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
static void Say(const char* fmt, ...)
{
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line - 1, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    if ((size_t)n > sizeof line - 2)
        n = sizeof line - 2;
    line[n++] = '\n';
    if (write(STDOUT_FILENO, "board: ", 7) < 0 || write(STDOUT_FILENO, line, (size_t)n) < 0) {
    }
}

static void Mount(const char* type, const char* target, const char* options)
{
    mkdir(target, 0755);
    if (mount(type, target, type, MS_NOSUID, options) != 0 && errno != EBUSY)
        Say("mount %s on %s: %s", type, target, strerror(errno));
}

static pid_t Start(const char* path, sigset_t* old)
{
    pid_t pid = fork();
    if (pid == 0) {
        sigprocmask(SIG_SETMASK, old, NULL);
        setsid();
        execl("/bin/sh", "sh", path, (char*)NULL);
        Say("%s: %s", path, strerror(errno));
        _exit(127);
    }
    if (pid < 0)
        Say("fork: %s", strerror(errno));
    return pid;
}

static int WaitFor(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

static void PowerOff(void) __attribute__((noreturn));
static void PowerOff(void)
{
    sync();
    reboot(RB_POWER_OFF);
    for (;;)
        pause();
}

int main(void)
{
    Mount("proc", "/proc", NULL);
    Mount("sysfs", "/sys", NULL);
    Mount("devtmpfs", "/dev", NULL);
    Mount("tmpfs", "/tmp", "mode=1777");
    int console = open("/dev/console", O_RDWR);
    if (console >= 0) {
        dup2(console, STDIN_FILENO);
        dup2(console, STDOUT_FILENO);
        dup2(console, STDERR_FILENO);
        if (console > STDERR_FILENO)
            close(console);
    }
    setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
    setenv("HOME", "/", 1);

    // The signals stay blocked and are taken with sigwaitinfo, so none of
    // them interrupts the waits below.
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    sigaddset(&set, SIGTERM);
    sigprocmask(SIG_BLOCK, &set, &old);

    pid_t run = Start(kRun, &old);
    if (run < 0)
        PowerOff();
    int terms = 0;
    for (;;) {
        siginfo_t info;
        if (sigwaitinfo(&set, &info) < 0)
            continue;
        if (info.si_signo == SIGTERM) {
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            Say("reboot request %d (SIGTERM from pid %d) at %ld.%03ld s", ++terms, (int)info.si_pid, (long)now.tv_sec,
                now.tv_nsec / 1000000);
            if (terms == 1 && access(kOnReboot, R_OK) == 0) {
                kill(-1, SIGSTOP);
                pid_t hook = Start(kOnReboot, &old);
                if (hook > 0)
                    Say("%s ended with status %d", kOnReboot, WaitFor(hook));
                kill(-1, SIGCONT);
            }
            continue;
        }
        // Orphans are reaped here too; only the end of /board/run matters.
        for (;;) {
            int status;
            pid_t pid = waitpid(-1, &status, WNOHANG);
            if (pid <= 0)
                break;
            if (pid == run) {
                Say("run ended with status %d", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
                PowerOff();
            }
        }
    }
}
