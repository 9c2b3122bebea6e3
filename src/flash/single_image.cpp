/*
 * Writes one bare image into its partition, with no package around it. The first matching row of
 * the kind table fixes the slot, the file name and the failure text. The image is then transferred
 * or found in place, checked for presence and size, proved, and only after that given to the
 * writer, so a failure in the earlier steps leaves the flash as it was. One call installs one
 * kind, whatever other bits the request has set.
 */
#include "flash/single_image.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "acquire/fetch.h"
#include "acquire/progress_files.h"
#include "base/log.h"
#include "base/names.h"
#include "base/owners.h"
#include "base/platform.h"
#include "base/runner.h"
#include "flash/writer.h"
#include "package/auth.h"
#include "package/proved_package.h"

namespace {
// fileName is the name asked for at the remote end as well as the name of the file in the
// temporary directory.
struct SingleKind {
    uint16_t bit;
    unsigned slot;
    const char* fileName;
    const char* failLine;
};

// In the order the kind is chosen by.
constexpr SingleKind kSingleKinds[] = {
    {UPDATE_TYPE_KERNEL, PLATFORM_SLOT_KERNEL, "uImage", "update uImage failed."},
    {UPDATE_TYPE_PROGRAM, PLATFORM_SLOT_PROGRAM, "program.img", "update program failed."},
    {UPDATE_TYPE_ACTIVEX, PLATFORM_SLOT_ACTIVEX, "activex.img", "update activex failed."},
    {UPDATE_TYPE_UBOOT, PLATFORM_SLOT_UBOOT, "u-boot.bin", "update uboot failed."},
    {UPDATE_TYPE_SLAVE_UBOOT, PLATFORM_SLOT_SLAVE_UBOOT, "u-boot_slave.bin", "update uboot failed."},
    {UPDATE_TYPE_SLAVE_KERNEL, PLATFORM_SLOT_SLAVE_KERNEL, "uImage_slave", "update slave uImage failed."},
    {UPDATE_TYPE_SLAVE_PROGRAM, PLATFORM_SLOT_SLAVE_PROGRAM, "program_slave.img", "update slave program failed."},
};

constexpr unsigned kTransferTries = 3;

// The table order decides: a request with UPDATE_TYPE_KERNEL and UPDATE_TYPE_UBOOT gets the kernel
// row, and the other bit is dropped without a message.
const SingleKind* ChooseKind(uint16_t updateType)
{
    for (const SingleKind& kind : kSingleKinds) {
        if ((updateType & kind.bit) != 0) return &kind;
    }
    return nullptr;
}

int FetchImage(const UpdateRequest& req, const TransferCommand& cmd, const std::string& remoteName,
               const std::string& localFile)
{
    UPDATE_LOG_FILE("loadinging....");
    UPDATE_LOG_FILE("loading cmd: %s", cmd.logText.c_str());
    printf("\n");
    fflush(stdout);
    // The target is prepared anew for each try. Each failure is followed by a pause of one second,
    // the last one too, so giving up costs three seconds on top of the transfers.
    for (unsigned run = 0; run < kTransferTries; ++run) {
        UPDATE_PrepareTransferTarget(localFile.c_str());
        if (UPDATE_RunArgv(cmd.argv, nullptr, nullptr, UPDATE_LOG_PATH) == 0) {
            UPDATE_LOG_FILE("loading done!");
            // A missing signature is named by the check before the write.
            (void)UPDATE_FetchSignature(req.TransType, req.remote, req.user, req.password, remoteName.c_str(),
                                        localFile.c_str());
            return 0;
        }
        sleep(1);
    }
    UPDATE_LOG("load image file failed! please try again!");
    return -1;
}
} // namespace

int UPDATE_InstallSingleImage(const UpdateRequest* pstRequest)
{
    const PlatformProfile* profile = PLATFORM_Profile();
    if (pstRequest == nullptr || profile == nullptr) return -1;
    const UpdateRequest& req = *pstRequest;

    const SingleKind* kind = ChooseKind(req.UpdateType);
    if (kind == nullptr) {
        UPDATE_LOG("not support this type, please check you param!");
        return -1;
    }

    std::string remoteName = kind->fileName;
    if (req.PathFlag == 1) remoteName = std::string(req.path) + "/" + kind->fileName;
    // A transfer puts the image here. With neither a transfer nor a -path, it is expected to lie
    // here already.
    std::string localFile = std::string(UPDATE_TMP_DIR) + kind->fileName;

    TransferCommand cmd;
    const bool transfer =
        UPDATE_BuildTransferCommand(req.TransType, req.remote, req.user, req.password, remoteName.c_str(),
                                    localFile.c_str(), &cmd);
    // Without a transfer the image of a -path request lies in that directory.
    if (!transfer && req.PathFlag == 1) localFile = remoteName;

    UPDATE_SetRate(5);
    if (UPDATE_DaemonsStopped() == 0) UPDATE_StopDaemons();
    UPDATE_SetRate(10);

    if (transfer && FetchImage(req, cmd, remoteName, localFile) != 0) return -1;
    UPDATE_SetRate(40);

    // Nothing may be erased for an image that is not there to be written.
    {
        std::string why;
        // This descriptor serves the check alone and closes with the block. The upper limit comes
        // from the writer's 32-bit length: 4294967296 bytes would be cut to a length of 0.
        UniqueFd fd(open(localFile.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat st {};
        if (!fd || fstat(fd.get(), &st) != 0) {
            why = strerror(errno);
        } else if (!S_ISREG(st.st_mode) || st.st_size <= 0 || static_cast<uint64_t>(st.st_size) > UINT32_MAX) {
            why = "not a regular file of 1 byte to 4 GiB";
        }
        if (!why.empty()) {
            UPDATE_LOG("image file %s is missing or unreadable (%s), nothing written.", localFile.c_str(),
                       why.c_str());
            return -1;
        }
    }

    // A bare image comes from outside like a package and is proved the same
    // way; the writer then reads the proved file, or a private copy of it.
    const std::string copyPath = std::string(UPDATE_TMP_DIR) + kind->fileName;
    ProvedPackage proved;
    int iRet = UPDATE_ProveFile(localFile.c_str(), copyPath.c_str(), &proved);
    // The size is checked again on the proved file, as that is what gets written and the path may
    // have changed since the check above.
    if (iRet == 0 && (proved.size == 0 || proved.size > UINT32_MAX)) iRet = -1;
    if (iRet != 0) {
        if (iRet == -1) UPDATE_LOG("image file %s cannot be proved (%s), nothing written.", localFile.c_str(), strerror(errno));
        UPDATE_LOG("%s", kind->failLine);
        return iRet;
    }
    const uint32_t length = static_cast<uint32_t>(proved.size);

    // The whole file goes to the start of the partition, hence 0 for both offsets. This entry of
    // the writer uses the system's busybox, so no flash tools have to be provided first. For a
    // slot without a device it returns -1 before any erase.
    iRet = UPDATE_WriteFlashFile(profile->slots[kind->slot].device, proved.path.c_str(), profile->flashKind, 0, length,
                                 0);
    if (iRet != 0) {
        UPDATE_LOG("%s", kind->failLine);
        return iRet;
    }
    return 0;
}
