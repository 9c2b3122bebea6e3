/*
 * Keeps one constant table of transfers and answers lookups by code or by protocol word with a
 * pointer into it, or nullptr when no row matches. A row's function pointers either fill in a
 * tool's argv and log text or run a web download. Either pointer can be null, and the -local row
 * has neither, so callers must test them before a call.
 */
#include "acquire/transfer.h"

#include <climits>
#include <cstring>

#include "acquire/download.h"
#include "base/names.h"
#include "base/request.h"
#include "base/runner.h"

namespace {

void BuildTftp(const TransferLogin& login, const char* remoteName, const char* localFile, TransferCommand* cmd)
{
    cmd->argv = {"tftp", "-g", "-r", remoteName, "-l", localFile, login.remote, "-b", "8192"};
    cmd->logText = UPDATE_JoinWords(cmd->argv);
}

void BuildFtp(const TransferLogin& login, const char* remoteName, const char* localFile, TransferCommand* cmd)
{
    cmd->argv = {"ftpget", "-u", login.user, "-p", UPDATE_PASSWORD_MASK, login.remote, localFile, remoteName};
    cmd->logText = UPDATE_JoinWords(cmd->argv);
    // The log text is joined while argv still holds the mask; only then does the password replace
    // index 4, the word after -p. A word added before it shifts that index.
    cmd->argv[4] = login.password;
}

int Download(const char* url)
{
    return UPDATE_WebDownload(url);
}

constexpr TransferRow kTransfers[] = {
    {"-tftp", UPDATE_TRANS_TFTP, TransferValue::Remote, 4, 10, true, BuildTftp, true, nullptr,
     "load remote file with tftp protocol"},
    {"-ftp", UPDATE_TRANS_FTP, TransferValue::Remote, 4, 14, true, BuildFtp, true, nullptr,
     "load remote file with  ftp protocol"},
    {"-local", UPDATE_TRANS_LOCAL, TransferValue::Path, 3, INT_MAX, false, nullptr, false, nullptr,
     "load file from local path"},
    {"-mycloud", UPDATE_TRANS_MYCLOUD, TransferValue::Url, 4, 10, false, nullptr, false, Download,
     "load file from cloud"},
};

} // namespace

std::span<const TransferRow> UPDATE_Transfers()
{
    return kTransfers;
}

const TransferRow* UPDATE_FindTransfer(uint16_t transType)
{
    const uint16_t kind = UPDATE_TransferKind(transType);
    for (const TransferRow& row : UPDATE_Transfers()) {
        if (row.transType == kind) return &row;
    }
    return nullptr;
}

const TransferRow* UPDATE_FindTransferWord(const char* word)
{
    for (const TransferRow& row : UPDATE_Transfers()) {
        if (strcmp(word, row.word) == 0) return &row;
    }
    return nullptr;
}

bool UPDATE_IsFileTransfer(uint16_t transType)
{
    const TransferRow* row = UPDATE_FindTransfer(transType);
    // An unknown code gives false, and so do -local and -mycloud, whose rows have no build.
    return row != nullptr && row->build != nullptr;
}
