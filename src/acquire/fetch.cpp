/*
 * Gets the package to a local path by the means the transfer row of a code provides, then reads
 * its first two fields. UPDATE_GetPackageHead drives this through UPDATE_GetRemoteFile, which
 * calls the row's download function, returns at once when the row has no command to build, or runs
 * a tool and then asks for the signature. The functions share no variables: the row and the fixed
 * package path tie them together, so names and fetch must use the same code.
 */
#include "acquire/fetch.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/owners.h"
#include "base/private_file.h"
#include "base/log.h"
#include "base/runner.h"
#include "base/text.h"
#include "package/format.h"

void UPDATE_GetPackageNames(const UpdateRequest* pstRequest, char* pszRemoteFile, char* pszLocalFile)
{
    const size_t size = UPDATE_PACKAGE_NAME_SIZE;
    // With a path of "/mnt", the remote name is "/mnt/" followed by UPDATE_PACKAGE_NAME. A file
    // transfer copies that to UPDATE_PACKAGE_PATH; otherwise the package is used where it lies and
    // both names are equal.
    if (pstRequest->PathFlag != 0) {
        UPDATE_CopyText(pszRemoteFile, size, pstRequest->path);
        UPDATE_AppendText(pszRemoteFile, size, "/");
        UPDATE_AppendText(pszRemoteFile, size, UPDATE_PACKAGE_NAME);
        if (UPDATE_IsFileTransfer(pstRequest->TransType)) {
            UPDATE_CopyText(pszLocalFile, size, UPDATE_PACKAGE_PATH);
        } else {
            UPDATE_CopyText(pszLocalFile, size, pszRemoteFile);
        }
        return;
    }
    // A download is named by where it lands.
    const TransferRow* row = UPDATE_FindTransfer(pstRequest->TransType);
    if (row != nullptr && row->download != nullptr) {
        UPDATE_CopyText(pszRemoteFile, size, UPDATE_PACKAGE_PATH);
    } else {
        UPDATE_CopyText(pszRemoteFile, size, UPDATE_PACKAGE_NAME);
    }
    UPDATE_CopyText(pszLocalFile, size, UPDATE_PACKAGE_PATH);
}

bool UPDATE_BuildTransferCommand(uint16_t transType, const char* remote, const char* user, const char* password,
                                 const char* remoteName, const char* localFile, TransferCommand* cmd)
{
    const TransferRow* row = UPDATE_FindTransfer(transType);
    // On false, cmd is left as it was, so a caller must not run it.
    if (row == nullptr || row->build == nullptr) return false;
    row->build(TransferLogin{remote, user, password}, remoteName, localFile, cmd);
    return true;
}

void UPDATE_PrepareTransferTarget(const char* localFile)
{
    // The descriptor closes when the function returns, before the tool starts; only the new file
    // itself is needed.
    UniqueFd fd(UPDATE_CreatePrivateFile(localFile, 0600));
    if (!fd) UPDATE_LOG_FILE("cannot create %s for the transfer (error %s)", localFile, strerror(errno));
}

int UPDATE_FetchSignature(uint16_t transType, const char* remote, const char* user, const char* password,
                          const char* remoteName, const char* localFile)
{
    std::string remoteSig = std::string(remoteName) + UPDATE_SIGNATURE_SUFFIX;
    std::string localSig = std::string(localFile) + UPDATE_SIGNATURE_SUFFIX;
    const TransferRow* row = UPDATE_FindTransfer(transType);
    // Tested before the target is prepared, so a transfer without signatures leaves no empty
    // signature file behind.
    if (row == nullptr || !row->fetchesSignature) return -1;
    TransferCommand cmd;
    if (!UPDATE_BuildTransferCommand(transType, remote, user, password, remoteSig.c_str(), localSig.c_str(), &cmd)) {
        return -1;
    }
    UPDATE_PrepareTransferTarget(localSig.c_str());
    UPDATE_LOG_FILE("loading cmd: %s", cmd.logText.c_str());
    // The server has just delivered the package: a failure here means it
    // has no signature, so one run is enough.
    if (UPDATE_RunArgv(cmd.argv, nullptr, nullptr, UPDATE_LOG_PATH) == 0) return 0;
    // Whatever the tool left is no signature; the authenticity check names
    // the missing file.
    unlink(localSig.c_str());
    UPDATE_LOG_FILE("no signature file %s on the server", remoteSig.c_str());
    return -1;
}

// The signature's result does not change this one: 0 speaks for the package alone.
int UPDATE_GetRemoteFile(uint16_t transType, const char* remote, const char* user, const char* password,
                         const char* pszRemoteFile, const char* url, unsigned retryPauseSeconds)
{
    const TransferRow* row = UPDATE_FindTransfer(transType);
    if (row == nullptr) {
        UPDATE_LOG_FILE("no transfer for TransType %u", static_cast<unsigned>(transType));
        return -1;
    }
    // The download takes only the URL, and its result goes back unchanged so that the caller can
    // still tell 2 from 4.
    if (row->download != nullptr) {
        int iRet = row->download(url);
        if (iRet != 0) {
            UPDATE_LOG("download version failed.");
            UPDATE_LOG("Get remote bin file failed.");
        }
        return iRet;
    }
    // Run by no tool: the package already lies at its named place.
    if (row->build == nullptr) return 0;
    TransferCommand cmd;
    row->build(TransferLogin{remote, user, password}, pszRemoteFile, UPDATE_PACKAGE_PATH, &cmd);
    // An existing directory is the normal case. Another error is only logged, as the result of the
    // tool runs decides.
    if (mkdir("/tmp", 0777) != 0 && errno != EEXIST) {
        UPDATE_LOG_FILE("mkdir /tmp failed (error %s)", strerror(errno));
    }
    UPDATE_LOG("loading Program.bin....");
    UPDATE_LOG_FILE("loading cmd: %s", cmd.logText.c_str());
    // A signature left from an earlier package must never pass for this one's.
    unlink(UPDATE_SIGNATURE_PATH);
    // Each failed run is followed by the pause, so three failures at the default of one second
    // spend about three seconds waiting.
    for (unsigned run = 0; run < UPDATE_TRANSFER_RUNS; ++run) {
        // Done anew in each round, so that a run does not start on what a failed one left.
        UPDATE_PrepareTransferTarget(UPDATE_PACKAGE_PATH);
        if (UPDATE_RunArgv(cmd.argv, nullptr, nullptr, UPDATE_LOG_PATH) == 0) {
            UPDATE_LOG("done!");
            // A missing signature is named by the authenticity check.
            (void)UPDATE_FetchSignature(transType, remote, user, password, pszRemoteFile, UPDATE_PACKAGE_PATH);
            return 0;
        }
        sleep(retryPauseSeconds);
    }
    UPDATE_LOG("load bin file failed! please try again!");
    return -1;
}

int UPDATE_GetPackageHead(uint16_t transType, const char* remote, const char* user, const char* password,
                          const char* pszRemoteFile, const char* url, char* pszVersion, char* pszCompatList,
                          unsigned retryPauseSeconds)
{
    int iRet = UPDATE_GetRemoteFile(transType, remote, user, password, pszRemoteFile, url, retryPauseSeconds);
    if (iRet != 0) {
        UPDATE_LOG("Get remote bin file failed.");
        return iRet;
    }
    // The same choice as in UPDATE_GetPackageNames: a tool's copy is at the fixed path, while
    // other transfers are read under the name passed in.
    const char* pszBinFile = UPDATE_IsFileTransfer(transType) ? UPDATE_PACKAGE_PATH : pszRemoteFile;
    UPDATE_LOG_FILE("open file:%s", pszBinFile);
    bool ok;
    {
        // Both reads use one descriptor in turn, so the order matters: the version is bytes 0 to
        // 255 and the compatibility list bytes 256 to 2047. The block closes the file before the
        // result is looked at.
        UniqueFd fd(open(pszBinFile, O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0) {
            UPDATE_LOG("Get version failed (error %s)", strerror(errno));
            return -1;
        }
        // A short file is fine; only a read error fails.
        ok = UPDATE_ReadFull(fd.get(), pszVersion, UPDATE_VERSION_FIELD_SIZE) >= 0 &&
             UPDATE_ReadFull(fd.get(), pszCompatList, UPDATE_COMPAT_FIELD_SIZE) >= 0;
    }
    if (!ok) {
        UPDATE_LOG("Read version file failed!");
        return -1;
    }
    // A field filled to its last byte has no terminator, so the precision ends the output at 256
    // and 1792 bytes.
    UPDATE_LOG_FILE("read head:%.*s, compatlist: %.*s", static_cast<int>(UPDATE_VERSION_FIELD_SIZE), pszVersion,
                    static_cast<int>(UPDATE_COMPAT_FIELD_SIZE), pszCompatList);
    return 0;
}
