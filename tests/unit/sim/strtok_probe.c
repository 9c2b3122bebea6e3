// A program of the device that is in the middle of its own strtok loop while
// the preloaded flash library does its work: the first open of a flash device
// (which loads the profile), a /proc entry of the device, a bad-block query
// (which reads the state directory's bad blocks). Its tokens must go on where
// they were. Exit 0 when they do.
#define _GNU_SOURCE
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

static int UseDevice(int step)
{
    switch (step) {
    case 0: {
        int fd = open("/dev/mtd4", O_RDONLY);
        struct mtd_info_user info;
        int ok = fd >= 0 && ioctl(fd, MEMGETINFO, &info) == 0 && info.type == MTD_NANDFLASH;
        if (fd >= 0)
            close(fd);
        return ok;
    }
    case 1: {
        FILE* f = fopen("/proc/board_type", "r");
        char line[128] = "";
        int ok = f && fgets(line, sizeof line, f) && line[0] != '\n';
        if (f)
            fclose(f);
        return ok;
    }
    case 2: {
        const char* state = getenv("RECORDER_STATE");
        char path[4096];
        snprintf(path, sizeof path, "%s/badblocks", state ? state : "/nonexistent");
        FILE* f = fopen(path, "w");
        if (!f || fputs("# one bad block\nmtd5 0x20000\n", f) < 0 || fclose(f) != 0)
            return 0;
        int fd = open("/dev/mtd5", O_RDONLY);
        long long block = 0x20000;
        int ok = fd >= 0 && ioctl(fd, MEMGETBADBLOCK, &block) == 1;
        if (fd >= 0)
            close(fd);
        unlink(path);
        return ok;
    }
    default:
        return 1;
    }
}

int main(void)
{
    static const char* const want[] = {"alpha", "beta", "gamma", "delta"};
    char text[] = "alpha beta,gamma delta";
    char* tok = strtok(text, " ,");
    for (int i = 0; i < 4; i++) {
        if (!tok || strcmp(tok, want[i]) != 0) {
            fprintf(stderr, "token %d: got %s, want %s\n", i + 1, tok ? tok : "(none)", want[i]);
            return 1;
        }
        if (!UseDevice(i)) {
            fprintf(stderr, "step %d: the simulated device did not answer\n", i + 1);
            return 2;
        }
        tok = strtok(NULL, " ,");
    }
    if (tok) {
        fprintf(stderr, "a fifth token: %s\n", tok);
        return 1;
    }
    return 0;
}
