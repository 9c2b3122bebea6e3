#include "front/driver.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "acquire/url.h"
#include "acquire/progress_files.h"
#include "base/log.h"
#include "base/names.h"
#include "base/owners.h"
#include "base/platform.h"
#include "base/progress.h"
#include "base/runner.h"
#include "base/text.h"
#include "front/cmdline.h"

static_assert(MEMGETINFO == 0x80204d01 && MEMUNLOCK == 0x40084d06);

namespace {

constexpr size_t kStartLineSize = 512;
constexpr size_t kPidLineSize = 500;
constexpr const char* kWholeFlash = "/dev/mtd0";
constexpr const char* kBoardReset = "/proc/rmc/test";

// Summary names by UpdateType bit number; bit 6 is the first-stage bit.
constexpr const char* kSummaryNames[11] = {
    "uImage", "program", "uboot", "config", "bootlogo", "activex", nullptr,
    "oem", "slave_uboot", "slave_kernel", "slave_program",
};

// Completion handshake with the detached worker: the driver's end phase
// waits on it before it closes the log.
struct WorkerBook {
    std::mutex mutex;
    std::condition_variable changed;
    unsigned started = 0;
    unsigned finished = 0;
};

// Never destroyed: a worker still busy after the end phase's grace counts
// itself finished whenever it ends, also while the process exits.
WorkerBook& Book()
{
    static WorkerBook* book = new WorkerBook;
    return *book;
}

struct WorkerStart {
    UpdateWorkerRoutine routine;
    std::shared_ptr<const UpdateRequest> request;
};

void* RunWorker(void* arg)
{
    {
        std::unique_ptr<WorkerStart> start(static_cast<WorkerStart*>(arg));
        start->routine(start->request.get());
    }
    WorkerBook& book = Book();
    std::lock_guard<std::mutex> lock(book.mutex);
    ++book.finished;
    book.changed.notify_all();
    return nullptr;
}

} // namespace

int FUNC_CountPid(const char* pszName)
{
    if (pszName == nullptr) return -1;
    // The name comes from outside: an argument of its own, never shell text.
    UPDATE_RunArgv({"pidof", pszName}, nullptr, UPDATE_PS_RESULT_PATH);

    char line[kPidLineSize] = {};
    {
        const std::string cat = std::string("cat ") + UPDATE_PS_RESULT_PATH;
        PipePtr pipe(popen(cat.c_str(), "re"));
        if (!pipe) {
            UPDATE_LOG_FILE("FUNC_CountPid(),open pipeline err");
            return -1;
        }
        if (fgets(line, sizeof line, pipe.get()) == nullptr) {
            UPDATE_LOG_FILE("fgets psResult file failed");
            return -1;
        }
    }
    int count = line[0] != '\0' ? 1 : 0;
    for (const char* p = line; *p != '\0'; ++p) {
        if (*p == ' ') ++count;
    }
    // "Runing": the device's readers expect this wording as it stands.
    UPDATE_LOG_FILE("Runing %s count is: %d\n", pszName, count);
    UPDATE_RunShell((std::string("rm -rf ") + UPDATE_PS_RESULT_PATH).c_str());
    return count;
}

void UPDATE_LogStart(int argc, const char* const argv[], const UpdateRequest* pstRequest)
{
    char szLine[kStartLineSize] = {};
    for (int i = 0; i < argc; ++i) {
        const char* word = argv[i];
        UPDATE_AppendText(szLine, strstr(word, "://") != nullptr ? UPDATE_RedactUrl(word).c_str() : word);
        UPDATE_AppendText(szLine, " ");
        // The next word is this option's value as the parser took it, whatever
        // it looks like: "-p" as a user name does not hide the real password.
        UpdateValueShown shown = UpdateValueShown::Plain;
        if (i == 0 || i + 1 >= argc || !UPDATE_IsValueOption(word, &shown)) continue;
        const char* value = argv[++i];
        if (shown == UpdateValueShown::Hidden) continue; // never written
        bool isAddress = shown == UpdateValueShown::Address || strstr(value, "://") != nullptr;
        UPDATE_AppendText(szLine, isAddress ? UPDATE_RedactUrl(value).c_str() : value);
        UPDATE_AppendText(szLine, " ");
    }
    UPDATE_LOG("Start update process: %s", szLine);
    UPDATE_LOG_FILE("TransType:%u, UpdateType:%u, ForceFlag:%u, remote:%s, user:%s",
                    static_cast<unsigned>(pstRequest->TransType), static_cast<unsigned>(pstRequest->UpdateType),
                    static_cast<unsigned>(pstRequest->ForceFlag), pstRequest->remote, pstRequest->user);
}

int UPDATE_StartWorker(UpdateWorkerRoutine routine, std::shared_ptr<const UpdateRequest> pstRequest)
{
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return -1;
    if (pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) != 0) {
        pthread_attr_destroy(&attr);
        return -1;
    }
    auto start = std::make_unique<WorkerStart>(WorkerStart{std::move(routine), std::move(pstRequest)});
    WorkerBook& book = Book();
    {
        std::lock_guard<std::mutex> lock(book.mutex);
        ++book.started;
    }
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, RunWorker, start.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::lock_guard<std::mutex> lock(book.mutex);
        --book.started;
        return -1;
    }
    start.release(); // the thread owns it now
    return 0;
}

bool UPDATE_WaitWorker(std::chrono::milliseconds timeout)
{
    WorkerBook& book = Book();
    std::unique_lock<std::mutex> lock(book.mutex);
    return book.changed.wait_for(lock, timeout, [&book] { return book.finished == book.started; });
}

namespace {
// Ends a started updater that stalled: its group is asked to stop (and woken
// if it was stopped), then killed after the grace.
void EndStalledChild(const WatchedChild& child, std::chrono::milliseconds grace)
{
    UPDATE_LOG("update process %d made no progress, stopping it", static_cast<int>(child.group));
    if (!UPDATE_SignalWatchedChild(child.serial, SIGTERM)) return;
    UPDATE_SignalWatchedChild(child.serial, SIGCONT);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    const auto pause = std::min<std::chrono::milliseconds>(grace, std::chrono::milliseconds(20));
    for (;;) {
        const WatchedChild now = UPDATE_GetWatchedChild();
        if (now.group == 0 || now.serial != child.serial) return; // it ended, the rest was killed with it
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(pause);
    }
    UPDATE_SignalWatchedChild(child.serial, SIGKILL);
}
} // namespace

int UPDATE_Watch(std::chrono::milliseconds pollInterval, unsigned stallLimit, std::chrono::milliseconds endGrace)
{
    UPDATE_LOG("Begin to start watch!\n");
    int32_t best = 0;
    unsigned stalls = 0;
    // The started updater being followed, the highest rate it published, and
    // when the file was written before it started: that value is not its.
    unsigned childSerial = 0;
    int childBest = -1;
    timespec before{0, 0};
    for (;;) {
        // Read before the snapshot: a hand-over that ends with its progress
        // is then seen with that progress.
        const WatchedChild child = UPDATE_GetWatchedChild();
        UpdateProgress progress = UPDATE_GetProgress();
        if (progress.errorCode != 0) {
            UPDATE_LOG("err:%d!", progress.errorCode);
            return progress.errorCode;
        }
        if (progress.done == 1 || progress.percent > 99) return 0;
        bool advanced = false;
        if (progress.percent > best) {
            best = progress.percent;
            advanced = true;
        }
        if (child.group != 0) {
            // The started updater publishes only through the rate file; its
            // 101 is no progress. Its start is progress of this run's.
            timespec written{0, 0};
            const int rate = UPDATE_ReadRate(&written);
            if (child.serial != childSerial) {
                childSerial = child.serial;
                childBest = -1;
                before = written;
                advanced = true;
            } else if (rate >= 0 && rate <= 100 && rate > childBest &&
                       (written.tv_sec != before.tv_sec || written.tv_nsec != before.tv_nsec)) {
                childBest = rate;
                advanced = true;
            }
        }
        stalls = advanced ? 0 : stalls + 1;
        if (stalls >= stallLimit) {
            if (child.group != 0) EndStalledChild(child, endGrace);
            return UPDATE_WATCH_STALLED;
        }
        std::this_thread::sleep_for(pollInterval);
    }
}

void UPDATE_Reboot(const UpdateRebootDelays& delays)
{
    for (std::chrono::milliseconds delay : delays) {
        std::this_thread::sleep_for(delay);
        sync();
        kill(1, SIGTERM);
    }
    UniqueFd fd(open(kBoardReset, O_WRONLY | O_CLOEXEC));
    if (fd) UPDATE_WriteAll(fd.get(), "r", 1);
}

void UPDATE_UnlockFlash()
{
    const PlatformProfile* profile = PLATFORM_Profile();
    if (profile == nullptr || profile->flashKind != PLATFORM_FLASH_NOR) return;
    UniqueFd fd(open(kWholeFlash, O_RDWR | O_CLOEXEC));
    if (!fd) {
        UPDATE_LOG("failed to open %s, error %s!", kWholeFlash, strerror(errno));
        return;
    }
    mtd_info_user info{};
    if (ioctl(fd.get(), MEMGETINFO, &info) != 0) {
        UPDATE_LOG("failed to get mtd info, error %s", strerror(errno));
        return;
    }
    erase_info_user whole{0, info.size};
    if (ioctl(fd.get(), MEMUNLOCK, &whole) != 0) {
        UPDATE_LOG("failed to unlock flash, error %s", strerror(errno));
    } else {
        UPDATE_LOG("unlock flash success!");
    }
}

void UPDATE_ShowSummary(const UpdateRequest* pstRequest, uint32_t written)
{
    const uint32_t type = pstRequest->UpdateType;
    if (type & UPDATE_TYPE_FIRST_STAGE) return;
    const PlatformProfile* profile = PLATFORM_Profile();
    const uint32_t supported = profile != nullptr ? profile->imageMask : 0;
    // "all" once its partitions are written; its customisation is optional.
    const uint32_t wholeSet = supported & UPDATE_TYPE_ALL & ~static_cast<uint32_t>(UPDATE_TYPE_OEM);
    if (UPDATE_IsWholeUpdate(supported, type) && (written & wholeSet) == wholeSet) {
        UPDATE_LOG("update all success!");
        return;
    }
    for (unsigned bit = 0; bit < sizeof kSummaryNames / sizeof kSummaryNames[0]; ++bit) {
        if ((type & written & (1u << bit)) != 0 && kSummaryNames[bit] != nullptr) {
            UPDATE_LOG("update %s success!", kSummaryNames[bit]);
        }
    }
}
