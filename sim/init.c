// PID 1 of the simulated recorder.
//
//   recorder-init STATE_DIR -- COMMAND...
//
// Starts COMMAND and waits. The device powers off (every other process killed
// at once, the status files copied to STATE_DIR, PID 1 exits) when COMMAND
// ends by itself, when a reboot is requested with SIGTERM, when the flash
// simulation cuts the power (SIGPWR) or when the launcher is interrupted.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Exit statuses of the recorder when COMMAND did not end by itself.
enum { EXIT_REBOOT = 143, EXIT_POWER_CUT = 137 };

static const char* g_state;

// Files that outlive the device: device path, name in the state directory.
static const char* const g_keep[][2] = {
    {"/var/log/update.log", "update.log"},
    {"/tmp/update_rate.log", "update_rate.log"},
    {"/tmp/download_stat.log", "download_stat.log"},
    {"/run/recorder/proc/rmc/test", "rmc-test"},
};

static void StatePath(char* out, size_t n, const char* name)
{
    snprintf(out, n, "%s/%s", g_state, name);
}

static int StateHas(const char* name)
{
    char path[4096];
    StatePath(path, sizeof path, name);
    return access(path, F_OK) == 0;
}

static void StateAppend(const char* name, const char* fmt, ...)
{
    char path[4096];
    StatePath(path, sizeof path, name);
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        fprintf(stderr, "recorder-init: %s: %s\n", path, strerror(errno));
        return;
    }
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    int len = vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (len > 0 && write(fd, line, (size_t)len) < 0)
        fprintf(stderr, "recorder-init: %s: %s\n", path, strerror(errno));
    fsync(fd);
    close(fd);
}

// Copies one device file out; a file the device does not have removes the
// copy of an earlier run, so the state directory shows this run only. An
// empty /proc/rmc/test (nothing written to it) counts as absent.
static void CopyOut(const char* from, const char* name)
{
    char to[4096];
    StatePath(to, sizeof to, name);
    int in = open(from, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (in < 0 || fstat(in, &st) != 0 || (st.st_size == 0 && strstr(from, "/proc/"))) {
        if (in >= 0)
            close(in);
        unlink(to);
        return;
    }
    int out = open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        fprintf(stderr, "recorder-init: %s: %s\n", to, strerror(errno));
        close(in);
        return;
    }
    char buf[65536];
    ssize_t got;
    while ((got = read(in, buf, sizeof buf)) > 0) {
        if (write(out, buf, (size_t)got) != got) {
            fprintf(stderr, "recorder-init: %s: %s\n", to, strerror(errno));
            break;
        }
    }
    fsync(out);
    close(out);
    close(in);
}

static void PowerOff(int status) __attribute__((noreturn));
static void PowerOff(int status)
{
    kill(-1, SIGKILL);
    while (wait(NULL) > 0 || errno == EINTR) {
    }
    for (size_t i = 0; i < sizeof g_keep / sizeof g_keep[0]; i++)
        CopyOut(g_keep[i][0], g_keep[i][1]);
    if (StateHas("power-cut"))
        status = EXIT_POWER_CUT;
    exit(status);
}

static void Ignore(int sig)
{
    (void)sig;
}

int main(int argc, char* argv[])
{
    if (argc < 4 || strcmp(argv[2], "--") != 0) {
        fprintf(stderr, "usage: recorder-init STATE_DIR -- COMMAND...\n");
        return 2;
    }
    g_state = argv[1];
    char** command = argv + 3;

    // PID 1 only receives signals it handles; the handlers are never run
    // because the signals stay blocked and are taken with sigwaitinfo.
    static const int watched[] = {SIGCHLD, SIGTERM, SIGPWR, SIGINT, SIGHUP, SIGQUIT};
    sigset_t set, old;
    sigemptyset(&set);
    for (size_t i = 0; i < sizeof watched / sizeof watched[0]; i++) {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = Ignore;
        sigaction(watched[i], &sa, NULL);
        sigaddset(&set, watched[i]);
    }
    sigprocmask(SIG_BLOCK, &set, &old);

    pid_t child = fork();
    if (child < 0) {
        perror("recorder-init: fork");
        return 1;
    }
    if (child == 0) {
        for (size_t i = 0; i < sizeof watched / sizeof watched[0]; i++)
            signal(watched[i], SIG_DFL);
        sigprocmask(SIG_SETMASK, &old, NULL);
        execvp(command[0], command);
        fprintf(stderr, "recorder: %s: %s\n", command[0], strerror(errno));
        _exit(127);
    }

    for (;;) {
        siginfo_t info;
        int sig = sigwaitinfo(&set, &info);
        if (sig < 0)
            continue;
        switch (sig) {
        case SIGCHLD: {
            int st;
            pid_t pid;
            while ((pid = waitpid(-1, &st, WNOHANG)) > 0) {
                if (pid == child)
                    PowerOff(WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
            }
            break;
        }
        case SIGTERM: {
            /* Decided before the request is recorded: a test that has seen
             * the record may take the device's power switch back at once. */
            int keep = StateHas("keep-power");
            StateAppend("reboot", "SIGTERM from pid %d\n", (int)info.si_pid);
            if (!keep)
                PowerOff(EXIT_REBOOT);
            break;
        }
        case SIGPWR:
            PowerOff(EXIT_POWER_CUT);
        default:
            PowerOff(128 + sig);
        }
    }
}
