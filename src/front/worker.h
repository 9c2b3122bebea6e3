// The update worker: gets the package onto the device, proves and checks it,
// asks before a boot-loader update, refreshes the boot environment and hands
// the package to the installation. Its outcome goes to UpdateProgress only.
#pragma once
#include <cstddef>
#include <functional>

#include "base/request.h"
#include "flash/install.h"

constexpr const char* UPDATE_RECORD_PATH = "/var/runtime/log/update_record.log";
constexpr size_t UPDATE_ANSWER_SIZE = 512;

using UpdateInstallRoutine = std::function<int(InstallContext*)>;

// The body of the worker thread. install is UPDATE_InstallRequest in the
// program; tests put a routine of their own there.
void UPDATE_LoadUpdate(const UpdateRequest* pstRequest, const UpdateInstallRoutine& install = UPDATE_InstallRequest);

// The question before a boot-loader update on the terminal of standard
// input: 0 for "yes" or "y", -1 for anything else or the end of input.
int UPDATE_ConfirmUboot();

// Reads one answer from standard input up to a carriage return, echoing what
// it stores (at most UPDATE_ANSWER_SIZE - 1 characters; more are dropped).
// 0, or -1 when the input ended or failed first.
int UPDATE_ReadAnswer(char (&szAnswer)[UPDATE_ANSWER_SIZE]);

// Rewrites UPDATE_RECORD_PATH with the two versions and the date.
void UPDATE_WriteUpdateRecord(const char* pszPrevious, const char* pszUpgraded);
