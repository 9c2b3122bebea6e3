// Getting the package onto the device: its names, the transfer by the
// device's tftp and ftpget (or the download), and the first header fields.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/names.h"
#include "acquire/transfer.h"
#include "base/request.h"

// Size of the remote file name and local package path buffers.
constexpr size_t UPDATE_PACKAGE_NAME_SIZE = 512;
constexpr unsigned UPDATE_TRANSFER_RUNS = 3;

// Fills the remote file name and the local package path (512-byte buffers).
void UPDATE_GetPackageNames(const UpdateRequest* pstRequest, char* pszRemoteFile, char* pszLocalFile);

// The command of the transfer (UPDATE_FindTransfer) that fetches remoteName
// into localFile. false for a transfer run by no tool (-local; -mycloud
// downloads by itself) and for a code no transfer has.
[[nodiscard]] bool UPDATE_BuildTransferCommand(uint16_t transType, const char* remote, const char* user, const char* password,
                                 const char* remoteName, const char* localFile, TransferCommand* cmd);

// Before tftp or ftpget writes localFile: a new file of this process's
// there (mode 0600), so that the tool, which follows links and keeps a
// file's owner, writes into nothing planted. A failure is logged; the
// transfer then makes the file itself.
void UPDATE_PrepareTransferTarget(const char* localFile);

// Fetches remoteName + ".sig" into localFile + ".sig" by the same transfer,
// one run. 0, or -1 with no file left there; -1 at once for a transfer that
// fetches no signature.
[[nodiscard]] int UPDATE_FetchSignature(uint16_t transType, const char* remote, const char* user, const char* password,
                          const char* remoteName, const char* localFile);

// Makes sure the package lies at its local package path: 0, -1 after three
// failed tool runs or for a code no transfer has, or the download's result
// for -mycloud.
[[nodiscard]] int UPDATE_GetRemoteFile(uint16_t transType, const char* remote, const char* user, const char* password,
                         const char* pszRemoteFile, const char* url, unsigned retryPauseSeconds = 1);

// UPDATE_GetRemoteFile, then the version text (256 bytes) and compatibility
// list (1792 bytes) of the package into the caller's zeroed buffers.
[[nodiscard]] int UPDATE_GetPackageHead(uint16_t transType, const char* remote, const char* user, const char* password,
                          const char* pszRemoteFile, const char* url, char* pszVersion, char* pszCompatList,
                          unsigned retryPauseSeconds = 1);
