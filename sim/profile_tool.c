// recorder-profile: the launcher's one reader of profiles (sim/README.md).
//
//   recorder-profile resolve --profiles DIR NAME    the file of profile NAME
//   recorder-profile normalize --profiles DIR NAME  its normalized form
//   recorder-profile platform CONF                  the platform id, if given
//   recorder-profile install CONF                   the device files and /proc/mtd
//   recorder-profile nodes CONF                     /dev/mtdN, /dev/mtdblockN, /dev/hal_nvram
//
// NAME is a file of DIR or a path; CONF is a normalized profile ("-" for
// standard input). install and nodes run inside the device, before the flash
// library is preloaded. Failures print "recorder: ..." and exit with 2.
#define _GNU_SOURCE
#include "profile.h"
#include "recorder_paths.h"

#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

static void Die(const char* fmt, ...) __attribute__((noreturn, format(printf, 1, 2)));
static void Die(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fputs("recorder: ", stderr);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
    exit(2);
}

// The whole of a file (or standard input for "-"); kept until exit, since
// the profile's file bodies point into it.
static char* Slurp(const char* path, size_t* len)
{
    FILE* f = strcmp(path, "-") == 0 ? stdin : fopen(path, "r");
    if (!f)
        Die("%s: %s", path, strerror(errno));
    size_t cap = 4096, n = 0;
    char* text = malloc(cap);
    for (size_t got; text && (got = fread(text + n, 1, cap - n, f)) > 0;) {
        n += got;
        if (n == cap)
            text = realloc(text, cap *= 2);
    }
    if (!text || ferror(f))
        Die("%s: cannot read", path);
    if (f != stdin)
        fclose(f);
    *len = n;
    return text;
}

static int IsFile(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// A name with a slash is a path; any other is looked up in DIR (the folder
// of the including profile), then in the profiles folder.
static int Resolve(const char* name, const char* dir, const char* profiles, char* out, size_t size)
{
    if (strchr(name, '/'))
        return IsFile(name) && realpath(name, out) ? 0 : -1;
    const char* dirs[] = {dir, profiles};
    for (size_t i = 0; i < 2; i++) {
        if (!dirs[i])
            continue;
        int n = snprintf(out, size, "%s/%s", dirs[i], name);
        if (n > 0 && (size_t)n < size && IsFile(out))
            return 0;
    }
    return -1;
}

static int ParseFile(struct SimParse* ps, struct SimProfile* p, const char* path, int depth)
{
    size_t len;
    char* text = Slurp(path, &len);
    char* origin = strdup(path);
    return origin ? SimProfileParse(ps, p, origin, text, len, depth) : -1;
}

static int Include(void* ctx, struct SimProfile* p, const char* origin, int line, const char* name, int depth,
                   char* err, size_t errSize)
{
    char dirBuf[PATH_MAX], path[PATH_MAX];
    snprintf(dirBuf, sizeof dirBuf, "%s", origin);
    if (Resolve(name, dirname(dirBuf), ctx, path, sizeof path) != 0) {
        snprintf(err, errSize, "%s:%d: no profile '%s'", origin, line, name);
        return -1;
    }
    struct SimParse inner = {Include, ctx, ""};
    if (ParseFile(&inner, p, path, depth) != 0) {
        snprintf(err, errSize, "%s", inner.error);
        return -1;
    }
    return 0;
}

static void Load(struct SimProfile* p, const char* conf)
{
    struct SimParse ps = {NULL, NULL, ""};
    if (ParseFile(&ps, p, conf, 0) != 0 || SimProfileFinish(&ps, p) != 0)
        Die("%s", ps.error);
}

// Where a device file lives: /proc/NAME is a file of the device's /proc.
static void DevicePath(const char* path, char* out, size_t size)
{
    if (strncmp(path, "/proc/", 6) == 0)
        snprintf(out, size, "%s/%s", SIM_DEVICE_PROC, path + 6);
    else
        snprintf(out, size, "%s", path);
}

static void MakeParents(const char* path)
{
    char dir[PATH_MAX];
    snprintf(dir, sizeof dir, "%s", path);
    for (char* slash = strchr(dir + 1, '/'); slash; slash = strchr(slash + 1, '/')) {
        *slash = '\0';
        if (mkdir(dir, 0777) != 0 && errno != EEXIST)
            Die("%s: %s", dir, strerror(errno));
        *slash = '/';
    }
}

static void WriteDeviceFile(const char* path, const char* body, size_t len)
{
    char where[PATH_MAX];
    DevicePath(path, where, sizeof where);
    MakeParents(where);
    FILE* f = fopen(where, "w");
    if (!f || fwrite(body, 1, len, f) != len || fclose(f) != 0)
        Die("%s: %s", where, strerror(errno));
}

// /proc/mtd as the kernel lists the devices, unless the profile gives it.
static void WriteProcMtd(const struct SimProfile* p)
{
    char where[PATH_MAX];
    DevicePath("/proc/mtd", where, sizeof where);
    if (access(where, F_OK) == 0)
        return;
    char* text = NULL;
    size_t len = 0;
    FILE* f = open_memstream(&text, &len);
    if (!f)
        Die("out of memory");
    fputs("dev:    size   erasesize  name\n", f);
    int any = 0;
    for (int i = 0; i < SIM_MAX_MTDS; i++) {
        const struct SimMtd* m = &p->mtds[i];
        if (!m->present)
            continue;
        fprintf(f, "mtd%d: %08x %08x \"%s\"\n", i, m->size, p->chips[m->chip].erasesize, m->name);
        any = 1;
    }
    if (fclose(f) != 0)
        Die("out of memory");
    if (any)
        WriteDeviceFile("/proc/mtd", text, len);
    free(text);
}

static void Node(const char* path, mode_t type, dev_t dev)
{
    if (mknod(path, type | 0660, dev) != 0 || chmod(path, 0660) != 0)
        Die("%s: %s", path, strerror(errno));
}

static void Usage(void)
{
    fprintf(stderr, "usage: recorder-profile resolve|normalize --profiles DIR NAME\n"
                    "       recorder-profile platform|install|nodes CONF\n");
    exit(2);
}

int main(int argc, char* argv[])
{
    if (argc < 3)
        Usage();
    const char* cmd = argv[1];
    static struct SimProfile p;
    if (strcmp(cmd, "resolve") == 0 || strcmp(cmd, "normalize") == 0) {
        if (argc != 5 || strcmp(argv[2], "--profiles") != 0)
            Usage();
        const char* profiles = argv[3];
        const char* name = argv[4];
        char path[PATH_MAX];
        if (Resolve(name, NULL, profiles, path, sizeof path) != 0)
            Die("no profile '%s'", name);
        if (cmd[0] == 'r') {
            puts(path);
            return 0;
        }
        struct SimParse ps = {Include, (void*)profiles, ""};
        if (ParseFile(&ps, &p, path, 0) != 0 || SimProfileFinish(&ps, &p) != 0)
            Die("%s", ps.error);
        char* text = NULL;
        size_t len = 0;
        FILE* out = open_memstream(&text, &len);
        if (!out || fprintf(out, "# %s, normalized\n", path) < 0 || SimProfileWrite(out, &p) != 0 ||
            fclose(out) != 0)
            Die("out of memory");
        // The flash library reads no more than this.
        if (len > SIM_MAX_PROFILE_TEXT)
            Die("%s: the normalized profile has more than %d bytes", path, SIM_MAX_PROFILE_TEXT);
        return fwrite(text, 1, len, stdout) == len && fflush(stdout) == 0 ? 0 : 2;
    }
    if (argc != 3)
        Usage();
    Load(&p, argv[2]);
    if (strcmp(cmd, "platform") == 0) {
        if (p.platform)
            printf("%d\n", p.platform);
    } else if (strcmp(cmd, "install") == 0) {
        for (int i = 0; i < p.nfiles; i++)
            WriteDeviceFile(p.files[i].path, p.files[i].body, p.files[i].len);
        WriteProcMtd(&p);
    } else if (strcmp(cmd, "nodes") == 0) {
        char path[64];
        for (int i = 0; i < SIM_MAX_MTDS; i++) {
            if (!p.mtds[i].present)
                continue;
            snprintf(path, sizeof path, "/dev/mtd%d", i);
            Node(path, S_IFCHR, makedev(90, 2 * i));
            snprintf(path, sizeof path, "/dev/mtdblock%d", i);
            Node(path, S_IFBLK, makedev(31, i));
        }
        Node("/dev/hal_nvram", S_IFCHR, makedev(10, 240));
    } else {
        Usage();
    }
    return 0;
}
