// Installing an accepted package: the dispatch of a request into
// installation calls, the installation sequence of one call, and the
// hand-over of a call to the updater the package carries.
#pragma once
#include <cstdint>

#include "base/request.h"
#include "package/format.h"
#include "package/proved_package.h"

// One installation call. The worker fills request, pszBinFile,
// pstFileStruct, expectedCrc and proved once and owns the table and the
// proof; the dispatch sets installMask and kindName before each call.
// pszBinFile is the proved package's path, the one child processes read;
// everything this process reads of the package comes from proved's
// descriptor.
struct InstallContext {
    const UpdateRequest* request;
    uint32_t installMask;
    const char* kindName;
    const char* pszBinFile;
    const SubImageTable* pstFileStruct;
    uint32_t expectedCrc;
    const ProvedPackage* proved;
};

constexpr unsigned UPDATE_RELAUNCH_PATH_SIZE = 513;

// The second name that keeps the package alive while the package's updater
// runs; all zero at the start of each call.
struct RelaunchLink {
    char linkPath[UPDATE_RELAUNCH_PATH_SIZE];
    char packagePath[UPDATE_RELAUNCH_PATH_SIZE];
    int linked;
};

// Size of the encoded call handed to the package's updater.
constexpr unsigned UPDATE_PARA_SIZE = 512;

// The kinds (UpdateType bits) of kinds that the package gives the
// installation something to do for: an image for the kind's partition or
// its second board's, the customisation package for the OEM and boot-logo
// kinds; the configuration needs none.
uint32_t UPDATE_KindsWithImage(uint32_t kinds, const SubImageTable* table);
// The kinds whose images this process has written (a configuration erased or
// cleared and a customisation applied count too).
uint32_t UPDATE_WrittenKinds();

// 0 when every call succeeded, else the ulRet of the first failing call.
[[nodiscard]] int UPDATE_InstallRequest(InstallContext* pstContext);
// One call of UPDATE_InstallPackage with the package file restored after it.
[[nodiscard]] int UPDATE_InstallKind(InstallContext* pstContext);
// ulRet: 0, or the code of the first failing step.
[[nodiscard]] int UPDATE_InstallPackage(InstallContext* pstContext, RelaunchLink* pstLink);
// 0, or the partition writer's result of the first failing slave write.
[[nodiscard]] int UPDATE_InstallSlave(InstallContext* pstContext);
// The hand-over branch of UPDATE_InstallPackage: the package's updater does
// this call; its exit status is the ulRet.
[[nodiscard]] int UPDATE_HandOverInstall(InstallContext* pstContext, RelaunchLink* pstLink);
// 0, or -1 when the hard link could not be made.
[[nodiscard]] int UPDATE_LinkPackage(RelaunchLink* pstLink);
