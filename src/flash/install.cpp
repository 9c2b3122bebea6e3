/*
 * Turns an update request into flash writes. A request is split into calls, one for the whole
 * update or one per kind bit. Each call narrows its mask, compares the CRC, then either starts the
 * updater the package carries or writes the images itself in table order, the slave slots last.
 * InstallContext carries the call's mask and name through the steps, and an atomic mask collects
 * what was written. A call that returns non-zero ends the request. Before a hand-over the package
 * gets a second hard link, which is turned back into the original name after the call.
 */
#include "flash/install.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "acquire/progress_files.h"
#include "base/layout_rows.h"
#include "base/log.h"
#include "base/names.h"
#include "base/owners.h"
#include "base/platform.h"
#include "base/private_file.h"
#include "base/relaunch_words.h"
#include "base/results.h"
#include "base/runner.h"
#include "base/text.h"
#include "custom/custom_archive.h"
#include "custom/language.h"
#include "flash/launch.h"
#include "flash/writer.h"
#include "package/extract.h"
#include "package/running.h"

namespace {
// Also a marker: UPDATE_InstallRequest puts it in installMask for a whole update, and
// UPDATE_InstallKind, on finding exactly this value, narrows it to the kinds in the profile's
// imageMask.
constexpr uint32_t kWholeUpdateMask = UPDATE_TYPE_ALL;
// Bits 0 to 5. A call with at least one of them set stops the jffs2 garbage collectors before its
// first write.
constexpr uint32_t kPartitionKinds = 0x3f;
// UPDATE_InstallRequest tries bits 0 to 11 and uses the bit number as index into UPDATE_KindNames,
// so that table needs a name for each of them.
constexpr unsigned kKindBits = 12;
constexpr const char* kUpdateExe = "/tmp/update";

// slot indexes profile.slots, which gives both the device to write and the index of the image's
// row in the package table.
struct KindStep {
    unsigned slot;
    const char* stepLine;
    const char* failLine; // nullptr: the writer's result is not examined
    bool readLineOnConsole;
};

struct Milestone {
    uint32_t bit;
    KindStep step;
    // Progress reported once the step is passed, whether or not its kind was requested; a step
    // that fails the call returns before reporting it.
    unsigned rate;
};
// Array order is write order and the rates rise with it, so a new row has to fit both. The
// UPDATE_TYPE_ACTIVEX row has no failLine: a failed write there does not stop the rows after it.
constexpr Milestone kSteps[] = {
    {UPDATE_TYPE_KERNEL, {PLATFORM_SLOT_KERNEL, "update uImage......", "update uImage failed.", true}, 60},
    {UPDATE_TYPE_PROGRAM, {PLATFORM_SLOT_PROGRAM, "update program......", "update program failed.", false}, 65},
    {UPDATE_TYPE_TVCONFIG, {PLATFORM_SLOT_TVCONFIG, "update tvconfig......", "update tvconfig failed.", false}, 70},
    {UPDATE_TYPE_ACTIVEX, {PLATFORM_SLOT_ACTIVEX, "update web oem activex & logo......", nullptr, false}, 80},
    {UPDATE_TYPE_UBOOT, {PLATFORM_SLOT_UBOOT, "loading u-boot.bin....", "update uboot failed.", false}, 85},
};

// A step runs when the call has at least one of bits and the layout has a partition for row. The
// bits pair a kind with its slave kind, so a request for UPDATE_TYPE_KERNEL alone also writes the
// slave kernel where there is one.
struct SlaveStep {
    uint32_t bits;
    unsigned row;
    KindStep step;
    unsigned rate; // 0: no milestone
};
// The rates go on from the 85 that kSteps ends with. The last row reports none, so a local install
// leaves the progress at 95.
constexpr SlaveStep kSlaveSteps[] = {
    {UPDATE_TYPE_KERNEL | UPDATE_TYPE_SLAVE_KERNEL, PLATFORM_ROW_SLAVE_KERNEL,
     {PLATFORM_SLOT_SLAVE_KERNEL, "update slave uImage......", "update slave uImage failed.", false}, 90},
    {UPDATE_TYPE_PROGRAM | UPDATE_TYPE_SLAVE_PROGRAM, PLATFORM_ROW_SLAVE_PROGRAM,
     {PLATFORM_SLOT_SLAVE_PROGRAM, "update slave program......", "update slave program failed.", false}, 95},
    {UPDATE_TYPE_UBOOT | UPDATE_TYPE_SLAVE_UBOOT, PLATFORM_ROW_SLAVE_UBOOT,
     {PLATFORM_SLOT_SLAVE_UBOOT, "loading slave u-boot.bin....", "update uboot failed.", false}, 0},
};

// The kinds whose only work is the customisation package.
constexpr uint32_t kCustomKinds = UPDATE_TYPE_OEM | UPDATE_TYPE_BOOTLOGO;

// The kinds this process has written, for the summary the driver logs.
std::atomic<uint32_t> g_writtenKinds{0};

// A profile without a layout and a row of size 0 both mean that there is no slave partition, and
// the step is skipped without an error.
bool SlaveRowPresent(const PlatformProfile& profile, unsigned row)
{
    return profile.layout != nullptr && profile.layout->rows[row].size != 0;
}

// nullptr stands for a missing table as well as for a table without this image; the callers treat
// both alike.
const SubImageEntry* SlotEntry(const InstallContext& ctx, const PlatformProfile& profile, unsigned slot)
{
    if (ctx.pstFileStruct == nullptr) return nullptr;
    return ctx.pstFileStruct->Row(profile.slots[slot].imageIndex);
}

// Logs the step and writes the kind's image. 0 or the writer's result. A
// write that succeeds counts for the request's kinds.
int WriteKind(const InstallContext& ctx, const PlatformProfile& profile, const KindStep& step, uint32_t kinds)
{
    UPDATE_LOG("%s", step.stepLine);
    const SubImageEntry* entry = SlotEntry(ctx, profile, step.slot);
    // The configuration partition is only erased or cleared, so it needs no
    // image. Any other target with no image is left as it is: writing an
    // absent row would erase the partition (and on NOR copy the whole file).
    if (entry == nullptr && step.slot != PLATFORM_SLOT_CONFIG) {
        UPDATE_LOG("no image for %s in the package, nothing written.", profile.slots[step.slot].device);
        return 0;
    }
    // An all-zero row for the configuration slot, the one case that gets here without an image:
    // the log line and the writer then take 0 as length and as both offsets.
    SubImageEntry none{};
    const SubImageEntry& e = entry != nullptr ? *entry : none;
    if (step.readLineOnConsole) {
        UPDATE_LOG("read FileName:%s, FileLength:%d, FileOffset: %d, FlashOffset:%d", e.name,
                   static_cast<int>(e.length), static_cast<int>(e.offset), static_cast<int>(e.flashOffset));
    } else {
        UPDATE_LOG_FILE("read FileName:%s, FileLength:%d, FileOffset: %d, FlashOffset:%d", e.name,
                        static_cast<int>(e.length), static_cast<int>(e.offset), static_cast<int>(e.flashOffset));
    }
    // The image is not unpacked first: the writer's tools read e.length bytes at e.offset straight
    // out of the package file. The writer also does its own retries, so a non-zero result here is
    // final.
    int iRet = UPDATE_WriteFlash(profile.slots[step.slot].device, ctx.pszBinFile, profile.flashKind, e.offset,
                                 e.length, e.flashOffset);
    if (iRet == 0) g_writtenKinds |= kinds;
    // A failure without a failLine falls through to the 0 below: the install goes on, but the kind
    // stays out of g_writtenKinds.
    if (iRet != 0 && step.failLine != nullptr) {
        UPDATE_LOG_FILE("%s", step.failLine);
        return iRet;
    }
    return 0;
}

// The flash applets the writer runs: an updater left at /tmp/update, or a
// copy of this one.
int ProvideFlashTools()
{
    // A program that passes this check is kept, so the later calls of one request do not make it
    // again.
    if (UPDATE_IsTrustedProgram(UPDATE_UPDATER_PATH)) return 0;
    struct stat st {};
    // lstat also finds a symbolic link whose target is gone. Such a name has to be removed too, or
    // the link made below would fail on it.
    if (lstat(UPDATE_UPDATER_PATH, &st) == 0) {
        UPDATE_LOG("%s is not a file of root's closed to others, made again.", UPDATE_UPDATER_PATH);
        unlink(UPDATE_UPDATER_PATH);
    }
    std::string cmdText;
    int iRet;
    if (UPDATE_IsTrustedProgram(kUpdateExe)) {
        cmdText = std::string("ln -s ") + kUpdateExe + " " + UPDATE_UPDATER_PATH;
        iRet = UPDATE_RunShell(cmdText.c_str());
    } else {
        char self[UPDATE_EXE_PATH_SIZE];
        if (UPDATE_ReadExePath(self) != 0) return -1;
        // This text only serves the failure log. The copy is made in this process, with mode 0755
        // so that the writer can execute it.
        cmdText = UPDATE_JoinWords({"cp", "-f", self, UPDATE_UPDATER_PATH});
        UniqueFd in(open(self, O_RDONLY | O_CLOEXEC));
        iRet = in ? UPDATE_CopyToPrivateFile(in.get(), UPDATE_UPDATER_PATH, 0755) : -1;
    }
    if (iRet != 0) UPDATE_LOG("exec cmd %s failed", cmdText.c_str());
    return iRet;
}

int ApplyCustomisation(const InstallContext& ctx, const PlatformProfile& profile)
{
    const SubImageEntry* custom =
        ctx.pstFileStruct != nullptr ? ctx.pstFileStruct->Row(PLATFORM_CustomIndex(profile)) : nullptr;
    UPDATE_LOG_FILE("customization length: %d.", custom != nullptr ? static_cast<int>(custom->length) : 0);
    if (custom == nullptr || (ctx.installMask & UPDATE_TYPE_UBOOT) != 0) return 0;
    UPDATE_LOG_FILE("update custom file.");
    if (UPDATE_UnpackSubImageAt(ctx.proved->fd.get(), custom->offset, custom->length, UPDATE_CUSTOM_ZIP_PATH) != 0) {
        UPDATE_LOG_FILE("update unpack custom file failed.");
        return -1;
    }
    UPDATE_LOG_FILE("update UPDATE_LoadCustom.");
    if (UPDATE_LoadCustom(UPDATE_CUSTOM_ZIP_PATH) != 0) {
        UPDATE_LOG_FILE("load custom failed.");
    } else {
        // A call for a kind outside kCustomKinds applies the package as well, but adds no bit
        // here.
        g_writtenKinds |= ctx.installMask & kCustomKinds;
    }
    return 0;
}

// The UPDATE_IsRootfs functions answer 0 for yes. The root file system decides the type given to
// mount, with squashfs sharing the jffs2 command. The result of the mount is ignored, so a failed
// remount does not keep the configuration from being erased.
void RemountConfigReadOnly()
{
    UPDATE_LOG("remount config mtd as read-only");
    if (UPDATE_IsRootfsYaffs2() == 0) {
        (void)UPDATE_RunShell("mount -o remount,ro -t yaffs2 /dev/mtdblock3 /var/runtime");
    } else if (UPDATE_IsRootfsJffs2() == 0 || UPDATE_IsRootfsSquashfs() == 0) {
        (void)UPDATE_RunShell("mount -o remount,ro -t jffs2 /dev/mtdblock3 /var/runtime");
    } else {
        UPDATE_LOG("remount nothing");
    }
}

// Device and inode number together identify a file, so two hard links of one file compare equal. A
// name that cannot be looked up gives false.
bool SameFile(const char* a, const char* b)
{
    struct stat sa {};
    struct stat sb {};
    return lstat(a, &sa) == 0 && lstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool PathExists(const char* path)
{
    struct stat st {};
    return lstat(path, &st) == 0;
}

// Brings a kept file back under its name. When the started updater did not
// remove it, both names are links of one file, where rename does nothing.
void RestoreName(const std::string& from, const std::string& to)
{
    if (SameFile(from.c_str(), to.c_str())) {
        unlink(from.c_str());
        return;
    }
    // Reached when the old name is gone or belongs to another file by now; rename then puts the
    // kept file there in one step. A failure is only logged, and the result of the install stands.
    if (rename(from.c_str(), to.c_str()) != 0) {
        UPDATE_LOG_FILE("failed to rename %s to %s, error: %s", from.c_str(), to.c_str(), strerror(errno));
    }
}

std::string SignatureOf(const char* path)
{
    return std::string(path) + UPDATE_SIGNATURE_SUFFIX;
}

} // namespace

// Follows the conditions under which the install steps find something to write, so a change to
// those steps or tables has to be matched here. Without a profile or table the answer is 0, even
// for the configuration.
uint32_t UPDATE_KindsWithImage(uint32_t kinds, const SubImageTable* table)
{
    const PlatformProfile* profile = PLATFORM_Profile();
    if (profile == nullptr || table == nullptr) return 0;
    // Only the table is filled in, as SlotEntry reads nothing else of the context.
    InstallContext ctx{};
    ctx.pstFileStruct = table;
    // A slot without a partition has nowhere to write its image to.
    auto writable = [&](unsigned slot) {
        return profile->slots[slot].device != nullptr && SlotEntry(ctx, *profile, slot) != nullptr;
    };
    // The configuration is only erased or cleared: it needs no image.
    uint32_t found = UPDATE_TYPE_CONFIG;
    for (const Milestone& m : kSteps) {
        if (writable(m.step.slot)) found |= m.bit;
    }
    for (const SlaveStep& s : kSlaveSteps) {
        // One slave image sets both bits of its step: UPDATE_TYPE_KERNEL counts as found even when
        // the package holds only the slave kernel.
        if (SlaveRowPresent(*profile, s.row) && writable(s.step.slot)) found |= s.bits;
    }
    if (table->Row(PLATFORM_CustomIndex(*profile)) != nullptr) found |= kCustomKinds;
    return kinds & found;
}

// Bits are added and not taken back, so the kinds of earlier calls stay set when a later call
// fails. What a started updater writes is recorded in that process and does not show up here.
uint32_t UPDATE_WrittenKinds()
{
    return g_writtenKinds.load();
}

int UPDATE_InstallRequest(InstallContext* pstContext)
{
    const PlatformProfile* profile = PLATFORM_Profile();
    if (pstContext == nullptr || pstContext->request == nullptr || profile == nullptr) return -1;
    // The first-stage bit is a mode and not a kind, so it must not get a call of its own.
    // UPDATE_InstallKind reads it from the request again.
    uint32_t bits = pstContext->request->UpdateType & ~static_cast<uint32_t>(UPDATE_TYPE_FIRST_STAGE);

    if (UPDATE_IsWholeUpdate(profile->imageMask, bits)) {
        pstContext->installMask = kWholeUpdateMask;
        pstContext->kindName = UPDATE_ALL_KIND_NAME;
        int ulRet = UPDATE_InstallKind(pstContext);
        if (ulRet != 0) {
            UPDATE_LOG("update %s failed! ulRet=%d", UPDATE_ALL_KIND_NAME, ulRet);
            return ulRet;
        }
        // Kinds outside the whole update still get their own calls below.
        bits &= ~kWholeUpdateMask;
    }
    // With 0x5 left in bits, two calls follow, with masks 0x1 and 0x4 and the names at index 0 and
    // 2. Bits from 12 upwards are ignored.
    for (unsigned i = 0; i < kKindBits; ++i) {
        if ((bits & (1u << i)) == 0) continue;
        pstContext->installMask = 1u << i;
        pstContext->kindName = UPDATE_KindNames[i];
        int ulRet = UPDATE_InstallKind(pstContext);
        if (ulRet != 0) {
            UPDATE_LOG("update %s failed! ulRet=%d", UPDATE_KindNames[i], ulRet);
            return ulRet;
        }
    }
    return 0;
}

int UPDATE_InstallKind(InstallContext* pstContext)
{
    const PlatformProfile* profile = PLATFORM_Profile();
    if (pstContext == nullptr || pstContext->request == nullptr || profile == nullptr) return -1;
    uint32_t mask = pstContext->installMask;
    if (mask == kWholeUpdateMask) mask = profile->imageMask & kWholeUpdateMask;
    // Added after the narrowing, so that imageMask cannot drop it.
    if ((pstContext->request->UpdateType & UPDATE_TYPE_FIRST_STAGE) != 0) mask |= UPDATE_TYPE_FIRST_STAGE;
    pstContext->installMask = mask;

    RelaunchLink link{};
    int ulRet = UPDATE_InstallPackage(pstContext, &link);
    // linked is 1 only when this call made the second name, so links of other runs are left alone.
    // The restore does not depend on ulRet, because the started updater may have removed the
    // package before it failed.
    if (link.linked == 1) {
        // The package and its signature together, so that the next call finds both.
        const std::string linkSig = SignatureOf(link.linkPath);
        RestoreName(link.linkPath, link.packagePath);
        if (PathExists(linkSig.c_str())) RestoreName(linkSig, SignatureOf(link.packagePath));
    }
    return ulRet;
}

// The steps build on each other: the CRC is compared before anything is removed, the OEM directory
// is cleared before a customisation is applied, and the flash tools are in place before the writer
// needs them. A step that reports failure ends the call at once, and partitions written before it
// stay written.
int UPDATE_InstallPackage(InstallContext* pstContext, RelaunchLink* pstLink)
{
    const PlatformProfile* profile = PLATFORM_Profile();
    if (pstContext == nullptr || pstContext->request == nullptr || pstContext->pszBinFile == nullptr ||
        pstContext->proved == nullptr || profile == nullptr) {
        return -1;
    }
    const InstallContext& ctx = *pstContext;
    const uint32_t mask = ctx.installMask;
    if (pstLink != nullptr) pstLink->linked = 0;

    // The worker proved the package right after it arrived; its CRC came
    // from that same read.
    UPDATE_LOG_FILE("Read head crc: %u, count file crc: %u.", ctx.expectedCrc, ctx.proved->hashes.crc);
    // With ForceFlag 1 a mismatch passes, and the log line above is its only trace.
    if (ctx.request->ForceFlag != 1 && ctx.proved->hashes.crc != ctx.expectedCrc) {
        UPDATE_LOG("update check crc failed.");
        UPDATE_CleanAllTmpFiles();
        return UPDATE_RESULT_DAMAGED;
    }

    UPDATE_LOG_FILE("rm oem ");
    const std::string rmOem = std::string("rm -rf ") + UPDATE_OEM_DIR;
    int iRet = UPDATE_RunShell(rmOem.c_str());
    if (iRet != 0) {
        UPDATE_LOG_FILE("rm oem : %s failed.", rmOem.c_str());
        return iRet;
    }

    const SubImageEntry* updater =
        ctx.pstFileStruct != nullptr ? ctx.pstFileStruct->Row(PLATFORM_UpdaterIndex(*profile)) : nullptr;
    // The hand-over needs both the mode and an updater row. A first-stage request whose package
    // carries no updater is installed by this process instead.
    if ((mask & UPDATE_TYPE_FIRST_STAGE) != 0 && updater != nullptr) {
        return UPDATE_HandOverInstall(pstContext, pstLink);
    }

    (void)UPDATE_LoadLanguageInfo();

    iRet = ProvideFlashTools();
    if (iRet != 0) return iRet;

    iRet = ApplyCustomisation(ctx, *profile);
    if (iRet != 0) return iRet;

    // The collectors move and erase blocks of mounted jffs2 partitions in the background, which
    // must not go on while partitions are being rewritten.
    if ((mask & kPartitionKinds) != 0) UPDATE_KillJffs2Gc();

    for (const Milestone& m : kSteps) {
        if ((mask & m.bit) != 0) {
            iRet = WriteKind(ctx, *profile, m.step, m.bit);
            if (iRet != 0) return iRet;
        }
        UPDATE_SetRate(m.rate);
    }

    if ((mask & UPDATE_TYPE_CONFIG) != 0) {
        // Read-only comes first, so that the mounted file system does not write into the partition
        // while it is erased.
        RemountConfigReadOnly();
        // On this target the writer only erases or clears the configuration.
        (void)WriteKind(ctx, *profile, {PLATFORM_SLOT_CONFIG, "loading config....", nullptr, false},
                        UPDATE_TYPE_CONFIG);
    }

    return UPDATE_InstallSlave(pstContext);
}

int UPDATE_InstallSlave(InstallContext* pstContext)
{
    const PlatformProfile* profile = PLATFORM_Profile();
    if (pstContext == nullptr || profile == nullptr) return -1;
    const uint32_t mask = pstContext->installMask;
    for (const SlaveStep& s : kSlaveSteps) {
        if ((mask & s.bits) != 0 && SlaveRowPresent(*profile, s.row)) {
            // Only requested bits are recorded: a call for UPDATE_TYPE_KERNEL that writes the
            // slave kernel adds UPDATE_TYPE_KERNEL, not UPDATE_TYPE_SLAVE_KERNEL.
            int iRet = WriteKind(*pstContext, *profile, s.step, mask & s.bits);
            if (iRet != 0) return iRet;
        }
        if (s.rate != 0) UPDATE_SetRate(s.rate);
    }
    return 0;
}

// Prepares what the started updater needs, then waits for it to end. The signature has to be in
// place before UPDATE_LinkPackage looks for it, and the links have to exist before the launch,
// since the started updater may remove the package.
int UPDATE_HandOverInstall(InstallContext* pstContext, RelaunchLink* pstLink)
{
    const PlatformProfile* profile = PLATFORM_Profile();
    if (pstContext == nullptr || pstContext->request == nullptr || pstContext->pszBinFile == nullptr ||
        pstContext->proved == nullptr || pstLink == nullptr || profile == nullptr) {
        return -1;
    }
    const InstallContext& ctx = *pstContext;
    const SubImageEntry* updater =
        ctx.pstFileStruct != nullptr ? ctx.pstFileStruct->Row(PLATFORM_UpdaterIndex(*profile)) : nullptr;
    if (updater == nullptr) {
        UPDATE_LOG("no updater for this board in %s", ctx.pszBinFile);
        return -1;
    }

    // Only a package whose signature the worker has checked on its arrival
    // gets here, so the updater extracted and started below is the maker's.
    int iRet = UPDATE_UnpackUpdater(*updater, ctx.proved->fd.get(), ctx.pszBinFile);
    if (iRet != 0) return iRet;

    char szUpdatePara[UPDATE_PARA_SIZE] = "";
    // The first-stage bit selects the hand-over, so the words for the started updater leave it
    // out. UPDATE_LaunchUpdater splits this text at its spaces into separate arguments.
    UPDATE_AppendTypeWord(ctx.installMask & ~static_cast<uint32_t>(UPDATE_TYPE_FIRST_STAGE), 0, szUpdatePara);
    UPDATE_AppendModeWords(ctx.request->ForceFlag, 0, szUpdatePara);
    UPDATE_LOG("after encode, szUpdatePara: %s", szUpdatePara);

    char dir[UPDATE_RELAUNCH_PATH_SIZE - 1] = "";
    const ProvedPackage& proved = *ctx.proved;
    if (proved.copied && proved.path == UPDATE_PACKAGE_PATH) {
        // The proof already copied the package (and its signature) into RAM.
        UPDATE_LOG("update relocate %s -> %s", proved.origin.c_str(), UPDATE_PACKAGE_PATH);
        UPDATE_CopyText(dir, "/tmp");
    } else {
        // The package is not moved in this case: the updater is pointed at the directory it
        // already lies in.
        iRet = UPDATE_GetPackageDir(ctx.pszBinFile, dir, sizeof dir);
        if (iRet != 0) return iRet;
    }
    // The package's updater proves the package again, against a signature
    // that only root can have put beside it.
    iRet = UPDATE_PlaceProvedSignature(proved, ctx.pszBinFile);
    if (iRet != 0) return iRet;

    // For dir /tmp and kindName abc this gives /tmp/lnabc, and in process 1234 the spare name
    // below is /tmp/lnabc.1234. Both stay in the package's directory, as a hard link cannot cross
    // file systems.
    const std::string linkPath = std::string(dir) + "/ln" + (ctx.kindName != nullptr ? ctx.kindName : "");
    const std::string packagePath = std::string(dir) + "/" + UPDATE_PACKAGE_NAME;
    UPDATE_CopyText(pstLink->linkPath, linkPath.c_str());
    UPDATE_CopyText(pstLink->packagePath, packagePath.c_str());

    // A second name left by an earlier run stays as it is; the package is
    // then kept under a name of this process, so the next call still finds it.
    if (PathExists(pstLink->linkPath)) {
        const std::string spare = std::string(pstLink->linkPath) + "." + std::to_string(getpid());
        UPDATE_CopyText(pstLink->linkPath, spare.c_str());
    }
    if (!PathExists(pstLink->linkPath)) {
        iRet = UPDATE_LinkPackage(pstLink);
        if (iRet != 0) return iRet;
        pstLink->linked = 1;
    }

    UPDATE_SetRate(20);
    return UPDATE_LaunchUpdater(dir, szUpdatePara);
}

// A hard link takes no space for a second copy, and the content lives on when packagePath is
// unlinked. A package without a signature beside it is no error and gets only the first link.
// After -1 no link made by this call is left.
int UPDATE_LinkPackage(RelaunchLink* pstLink)
{
    if (pstLink == nullptr) return -1;
    if (link(pstLink->packagePath, pstLink->linkPath) != 0) {
        UPDATE_LOG("failed to create hard link %s for %s, error %s", pstLink->linkPath, pstLink->packagePath,
                   strerror(errno));
        return -1;
    }
    UPDATE_LOG_FILE("create hard link %s success", pstLink->linkPath);

    // The signature is kept the same way. A signature link without its
    // package link is a leftover and never stands for this package's.
    const std::string linkSig = SignatureOf(pstLink->linkPath);
    const std::string packageSig = SignatureOf(pstLink->packagePath);
    // link fails on a name that exists, so a leftover has to go first. UPDATE_InstallKind would
    // otherwise also restore it as this package's signature.
    unlink(linkSig.c_str());
    if (!PathExists(packageSig.c_str())) return 0;
    if (link(packageSig.c_str(), linkSig.c_str()) != 0) {
        UPDATE_LOG("failed to create hard link %s for %s, error %s", linkSig.c_str(), packageSig.c_str(),
                   strerror(errno));
        // The caller keeps linked at 0 after a failure, so nothing would remove this link later.
        unlink(pstLink->linkPath);
        return -1;
    }
    UPDATE_LOG_FILE("create hard link %s success", linkSig.c_str());
    return 0;
}
