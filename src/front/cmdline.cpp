#include "front/cmdline.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "acquire/transfer.h"
#include "base/platform.h"
#include "base/log.h"
#include "base/text.h"

namespace {

struct CountRule {
    const char* word;
    int minArgc;
    int maxArgc;
};

// argc counts the program name; the protocol words' rules are in the
// transfer table.
constexpr CountRule kCountRules[] = {
    {"-web", 3, INT_MAX},
    {"-fix", 3, 3},
};

struct ImageWord {
    const char* word;
    uint16_t bits;
};

constexpr ImageWord kImageWords[] = {
    {"program", UPDATE_TYPE_PROGRAM},      {"program.img", UPDATE_TYPE_PROGRAM},
    {"u-boot", UPDATE_TYPE_UBOOT},         {"u-boot.bin", UPDATE_TYPE_UBOOT},
    {"uboot", UPDATE_TYPE_UBOOT},          {"uImage", UPDATE_TYPE_KERNEL},
    {"config", UPDATE_TYPE_CONFIG},        {"config.img", UPDATE_TYPE_CONFIG},
    {"activex", UPDATE_TYPE_ACTIVEX},      {"activex.img", UPDATE_TYPE_ACTIVEX},
    {"tvconfig", UPDATE_TYPE_TVCONFIG},    {"tvconfig.img", UPDATE_TYPE_TVCONFIG},
    {"slaveuboot", UPDATE_TYPE_SLAVE_UBOOT}, {"slavekernel", UPDATE_TYPE_SLAVE_KERNEL},
    {"slaveprogram", UPDATE_TYPE_SLAVE_PROGRAM}, {"all", UPDATE_TYPE_ALL},
};

bool IsOneOf(const char* word, std::initializer_list<const char*> names)
{
    for (const char* name : names) {
        if (strcmp(word, name) == 0) return true;
    }
    return false;
}

const ImageWord* FindImageWord(const char* word)
{
    for (const ImageWord& image : kImageWords) {
        if (strcmp(word, image.word) == 0) return &image;
    }
    return nullptr;
}

// Before PLATFORM_Init nothing is supported.
uint32_t SupportedMask()
{
    const PlatformProfile* profile = PLATFORM_Profile();
    return profile != nullptr ? profile->imageMask : 0;
}

void SetDefaults(UpdateRequest& r)
{
    r.UpdateType = 0;
    r.InfoAction = UPDATE_INFO_USAGE;
    r.TransType = UPDATE_TRANS_TFTP;
    r.PathFlag = 0;
    r.CheckFlag = 0;
    r.RebootFlag = 1;
    r.DebugFlag = 0;
    UPDATE_CopyText(r.user, "admin");
    UPDATE_CopyText(r.password, UPDATE_DEFAULT_FTP_PASSWORD);
    UPDATE_CopyText(r.remote, "");
    UPDATE_CopyText(r.path, "");
}

bool BreaksCountRule(int argc, const char* const argv[])
{
    if (argc < 2) return false;
    if (const TransferRow* row = UPDATE_FindTransferWord(argv[1])) return argc < row->minArgc || argc > row->maxArgc;
    for (const CountRule& rule : kCountRules) {
        if (strcmp(argv[1], rule.word) == 0) return argc < rule.minArgc || argc > rule.maxArgc;
    }
    return false;
}

// The text is handed word by word to another updater, so a word that does not
// fit whole is dropped rather than cut into a different word.
void KeepUnknownWord(char (&szUnknownWords)[UPDATE_UNKNOWN_WORDS_SIZE], const char* word)
{
    size_t used = strnlen(szUnknownWords, sizeof szUnknownWords);
    if (used + strlen(word) + 1 >= sizeof szUnknownWords) return;
    UPDATE_AppendText(szUnknownWords, word);
    UPDATE_AppendText(szUnknownWords, " ");
}

void TakeTransfer(UpdateRequest& r, const TransferRow& row, const char* value)
{
    r.TransType = row.transType;
    switch (row.value) {
    case TransferValue::Remote:
        UPDATE_CopyText(r.remote, value);
        break;
    case TransferValue::Path:
        r.RebootFlag = 1;
        r.PathFlag = 1;
        UPDATE_CopyText(r.path, value);
        break;
    case TransferValue::Url:
        UPDATE_CopyText(r.url, value);
        break;
    }
}

} // namespace

int UPDATE_ParseCmdLine(int argc, const char* const argv[], UpdateRequest* pstRequest,
                        char (&szUnknownWords)[UPDATE_UNKNOWN_WORDS_SIZE])
{
    UpdateRequest& r = *pstRequest;
    SetDefaults(r);
    if (BreaksCountRule(argc, argv)) return -1;

    const uint32_t mask = SupportedMask();
    bool infoSeen = false;
    bool unknownSeen = false;
    for (int i = 1; i < argc; ++i) {
        const char* w = argv[i];
        // A value option as the last word has nothing to take and is not
        // understood; the value itself is never read as a word.
        const bool hasValue = i + 1 < argc;
        if (IsOneOf(w, {"-version", "-ver", "-v"})) {
            r.UpdateType = 0;
            r.InfoAction = UPDATE_INFO_VERSION_BLOCK;
            infoSeen = true;
        } else if (IsOneOf(w, {"-i", "-innerversion"})) {
            r.UpdateType = 0;
            r.InfoAction = UPDATE_INFO_INNER_VERSION;
            infoSeen = true;
        } else if (IsOneOf(w, {"-d", "-debug"})) {
            r.DebugFlag = 1;
        } else if (IsOneOf(w, {"-help", "-h"})) {
            r.UpdateType = 0;
            r.InfoAction = UPDATE_INFO_USAGE;
            infoSeen = true;
        } else if (const TransferRow* row = hasValue ? UPDATE_FindTransferWord(w) : nullptr) {
            TakeTransfer(r, *row, argv[++i]);
        } else if (IsOneOf(w, {"-check", "-c"})) {
            r.CheckFlag = 1;
        } else if (IsOneOf(w, {"-reboot", "-r"})) {
            r.RebootFlag = 1;
        } else if (IsOneOf(w, {"-wait", "-w"})) {
            r.RebootFlag = 0;
        } else if (IsOneOf(w, {"-force", "-f"})) {
            r.ForceFlag = 1;
        } else if (hasValue && IsOneOf(w, {"-path", "-P"})) {
            r.PathFlag = 1;
            UPDATE_CopyText(r.path, argv[++i]);
        } else if (const ImageWord* image = FindImageWord(w)) {
            r.UpdateType = static_cast<uint16_t>(r.UpdateType | (image->bits & mask));
        } else if (IsOneOf(w, {"-loop"})) {
            infoSeen = true;
        } else if (hasValue && IsOneOf(w, {"-u", "-username"})) {
            UPDATE_CopyText(r.user, argv[++i]);
        } else if (hasValue && IsOneOf(w, {"-p", "-password"})) {
            UPDATE_CopyText(r.password, argv[++i]);
        } else if (IsOneOf(w, {"-fix"})) {
            r.FixFlag = 1;
        } else if (IsOneOf(w, {"0"})) {
            r.FixValue = 0;
        } else if (IsOneOf(w, {"1"})) {
            r.FixValue = 1;
        } else {
            KeepUnknownWord(szUnknownWords, w);
            unknownSeen = true;
        }
    }
    if (!infoSeen) r.UpdateType = static_cast<uint16_t>(r.UpdateType | UPDATE_TYPE_FIRST_STAGE);
    return unknownSeen ? -1 : 0;
}

bool UPDATE_IsValueOption(const char* word)
{
    return UPDATE_FindTransferWord(word) != nullptr ||
           IsOneOf(word, {"-path", "-P", "-u", "-username", "-p", "-password"});
}

int UPDATE_CheckRemote(const UpdateRequest* pstRequest)
{
    // A code no transfer has is checked like an address-taking one.
    const TransferRow* row = UPDATE_FindTransfer(pstRequest->TransType);
    if (row != nullptr && !row->needsRemote) return 0;
    if (pstRequest->remote[0] == '\0') {
        UPDATE_ShowUsage();
        return -1;
    }
    int iRet = UPDATE_CheckIpFormat(pstRequest->remote);
    if (iRet != 0) {
        UPDATE_LOG("invalid remote address: %s", pstRequest->remote);
        return iRet;
    }
    return 0;
}

int UPDATE_CheckIpFormat(const char* pszAddress)
{
    size_t dots = 0;
    size_t groupDigits = 0;
    for (const char* p = pszAddress != nullptr ? pszAddress : ""; *p != '\0'; ++p) {
        if (*p == '.') {
            if (groupDigits == 0 || groupDigits > 3) {
                UPDATE_LOG("ip address  error(j)");
                return -1;
            }
            ++dots;
            groupDigits = 0;
        } else if (*p >= '0' && *p <= '9') {
            ++groupDigits;
        } else {
            return -1;
        }
    }
    if (dots == 3 && groupDigits >= 1 && groupDigits <= 3) return 0;
    UPDATE_LOG("ip address  error(i)");
    return -1;
}

void UPDATE_ShowUsage()
{
    const uint32_t mask = SupportedMask();
    printf("Update %s\n", UPDATE_VERSION_TEXT);
    fputs("update software of device.\n\n"
          "Usage: update PROTOCOL [remote ip/local path] FILE [OPTION]\n\n"
          "Usage: update PROTOCOL [remote ip/local path/url] FILE [OPTION]\n\n"
          "PROTOCOL:\n",
          stdout);
    for (const TransferRow& row : UPDATE_Transfers()) printf("        %-16s%s\n", row.word, row.help);
    fputs("FILE:\n"
          "        all             update uImage, program and webctrl of device\n"
          "        uImage          update uImage  of device\n"
          "        program         update program of device\n"
          "        config          update config of device\n"
          "        u-boot          update u-boot  of device\n"
          "        activex         update activex and logo of device\n",
          stdout);
    if (mask & UPDATE_TYPE_SLAVE_UBOOT) fputs("        slaveuboot      update slave uboot of device\n", stdout);
    if (mask & UPDATE_TYPE_SLAVE_KERNEL) fputs("        slavekernel     update slave kernel of device\n", stdout);
    if (mask & UPDATE_TYPE_SLAVE_PROGRAM) fputs("        slaveprogram    update slave program of device\n", stdout);
    fputs("OPTION:\n"
          "        -username ftp username to be used\n"
          "        -password ftp password to be used\n"
          "        -reboot   reboot  device after update\n"
          "        -wait     not reboot device after update\n"
          "        -force    force update and ignore version\n"
          "        -path     path of files in tftp or ftp server\n"
          "        -help     print help\n",
          stdout);
    fflush(stdout);
}

int UPDATE_FixAction(int16_t FixValue)
{
    (void)FixValue;
    return 0;
}
