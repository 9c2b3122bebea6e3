/*
 * Turns the argument vector into an UpdateRequest, and holds the remote address check and the
 * usage text. Parsing sets defaults, tests the argument count against the first word, then looks
 * up each word as an option, a transfer word and an image word, in that order. Parser, count rule,
 * usage text and value lookup share one transfer table, so they agree on its words. Image bits are
 * limited by the bound platform profile, so PLATFORM_Init has to come before parsing.
 */
#include "front/cmdline.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "acquire/transfer.h"
#include "base/platform.h"
#include "base/log.h"
#include "base/text.h"

namespace {

// Both bounds are inclusive and compared with argc itself: {"-fix", 3, 3} accepts exactly one word
// after -fix.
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

// Runs before the count check, so a rejected command line still leaves these defaults in the
// request.
void SetDefaults(UpdateRequest& r)
{
    r.UpdateType = 0;
    r.InfoAction = UPDATE_INFO_USAGE;
    r.TransType = UPDATE_TRANS_TFTP;
    r.PathFlag = 0;
    r.CheckFlag = 0;
    // Rebooting is the default; -reboot changes something only when an earlier -wait turned it
    // off.
    r.RebootFlag = 1;
    r.DebugFlag = 0;
    UPDATE_CopyText(r.user, "admin");
    UPDATE_CopyText(r.password, UPDATE_DEFAULT_FTP_PASSWORD);
    UPDATE_CopyText(r.remote, "");
    UPDATE_CopyText(r.path, "");
}

// Only the first word chooses a rule, and the transfer table is asked before kCountRules. A first
// word found in neither has no limit, and a protocol word further along is not counted.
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
    // The 1 is the trailing blank, and >= keeps room for the terminator. With 500 of 512 bytes
    // used, a 10-letter word fits (511), an 11-letter one is dropped (512).
    if (used + strlen(word) + 1 >= sizeof szUnknownWords) return;
    UPDATE_AppendText(szUnknownWords, word);
    UPDATE_AppendText(szUnknownWords, " ");
}

struct ParseState {
    UpdateRequest& r;
    bool infoSeen;
};

// Clears the image bits gathered so far; infoSeen then keeps the first-stage bit out at the end of
// parsing. With several such options the last one sets InfoAction.
void ShowInfo(ParseState& st, uint16_t infoAction)
{
    st.r.UpdateType = 0;
    st.r.InfoAction = infoAction;
    st.infoSeen = true;
}

// The words besides the protocol words (transfer table) and the image
// words; a word taking a value takes the next word whatever it looks like.
// UPDATE_IsValueOption reads this table, so the start line's redaction
// follows the parser.
struct Option {
    // Unused slots are filled with nullptr, which FindOption must skip because strcmp may not be
    // given a null pointer.
    const char* names[3];
    bool takesValue;
    UpdateValueShown shown;
    // Called with nullptr when takesValue is false, so only entries that take a value may read the
    // second argument.
    void (*take)(ParseState& st, const char* value);
};

// Filler for options without a value; UPDATE_IsValueOption returns before it would read this.
constexpr UpdateValueShown kNoValue = UpdateValueShown::Plain;

// "0" and "1" are ordinary entries, so they set FixValue wherever they stand, unless a preceding
// option or transfer word takes them as its value.
const Option kOptions[] = {
    {{"-version", "-ver", "-v"}, false, kNoValue,
     [](ParseState& st, const char*) { ShowInfo(st, UPDATE_INFO_VERSION_BLOCK); }},
    {{"-i", "-innerversion"}, false, kNoValue,
     [](ParseState& st, const char*) { ShowInfo(st, UPDATE_INFO_INNER_VERSION); }},
    {{"-d", "-debug"}, false, kNoValue, [](ParseState& st, const char*) { st.r.DebugFlag = 1; }},
    {{"-help", "-h"}, false, kNoValue, [](ParseState& st, const char*) { ShowInfo(st, UPDATE_INFO_USAGE); }},
    {{"-check", "-c"}, false, kNoValue, [](ParseState& st, const char*) { st.r.CheckFlag = 1; }},
    {{"-reboot", "-r"}, false, kNoValue, [](ParseState& st, const char*) { st.r.RebootFlag = 1; }},
    {{"-wait", "-w"}, false, kNoValue, [](ParseState& st, const char*) { st.r.RebootFlag = 0; }},
    {{"-force", "-f"}, false, kNoValue, [](ParseState& st, const char*) { st.r.ForceFlag = 1; }},
    {{"-path", "-P"}, true, UpdateValueShown::Plain,
     [](ParseState& st, const char* value) {
         st.r.PathFlag = 1;
         UPDATE_CopyText(st.r.path, value);
     }},
    {{"-loop"}, false, kNoValue, [](ParseState& st, const char*) { st.infoSeen = true; }},
    {{"-u", "-username"}, true, UpdateValueShown::Plain,
     [](ParseState& st, const char* value) { UPDATE_CopyText(st.r.user, value); }},
    {{"-p", "-password"}, true, UpdateValueShown::Hidden,
     [](ParseState& st, const char* value) { UPDATE_CopyText(st.r.password, value); }},
    {{"-fix"}, false, kNoValue, [](ParseState& st, const char*) { st.r.FixFlag = 1; }},
    {{"0"}, false, kNoValue, [](ParseState& st, const char*) { st.r.FixValue = 0; }},
    {{"1"}, false, kNoValue, [](ParseState& st, const char*) { st.r.FixValue = 1; }},
};

const Option* FindOption(const char* word)
{
    for (const Option& option : kOptions) {
        for (const char* name : option.names) {
            if (name != nullptr && strcmp(word, name) == 0) return &option;
        }
    }
    return nullptr;
}

void TakeTransfer(UpdateRequest& r, const TransferRow& row, const char* value)
{
    r.TransType = row.transType;
    switch (row.value) {
    case TransferValue::Remote:
        UPDATE_CopyText(r.remote, value);
        break;
    case TransferValue::Path:
        // Overrides a -wait given earlier on the line; a -wait that follows the path still holds.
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

// An unknown word does not stop the parse: the remaining words are still applied and -1 comes at
// the end.
int UPDATE_ParseCmdLine(int argc, const char* const argv[], UpdateRequest* pstRequest,
                        char (&szUnknownWords)[UPDATE_UNKNOWN_WORDS_SIZE])
{
    ParseState st{*pstRequest, false};
    UpdateRequest& r = st.r;
    SetDefaults(r);
    if (BreaksCountRule(argc, argv)) return -1;

    const uint32_t mask = SupportedMask();
    bool unknownSeen = false;
    for (int i = 1; i < argc; ++i) {
        const char* w = argv[i];
        // A value option as the last word has nothing to take and is not
        // understood; the value itself is never read as a word.
        const bool hasValue = i + 1 < argc;
        const Option* option = FindOption(w);
        // A value option standing last leaves this null too, so it falls through to the image
        // words and ends up among the unknown ones.
        const TransferRow* transfer = option == nullptr ? UPDATE_FindTransferWord(w) : nullptr;
        if (option != nullptr && (!option->takesValue || hasValue)) {
            option->take(st, option->takesValue ? argv[++i] : nullptr);
        } else if (transfer != nullptr && hasValue) {
            TakeTransfer(r, *transfer, argv[++i]);
        } else if (const ImageWord* image = FindImageWord(w)) {
            // An image word the platform lacks is still recognised: it adds no bit but does not
            // cause -1. The mask also trims "all" to the supported kinds.
            r.UpdateType = static_cast<uint16_t>(r.UpdateType | (image->bits & mask));
        } else {
            KeepUnknownWord(szUnknownWords, w);
            unknownSeen = true;
        }
    }
    // Set even when no image word was given, so without an info option or -loop UpdateType is
    // never 0.
    if (!st.infoSeen) r.UpdateType = static_cast<uint16_t>(r.UpdateType | UPDATE_TYPE_FIRST_STAGE);
    return unknownSeen ? -1 : 0;
}

// Looks up options before transfer words, as the parser does. It cannot tell whether a value
// follows, so the caller checks that; *shown stays untouched on false.
bool UPDATE_IsValueOption(const char* word, UpdateValueShown* shown)
{
    UpdateValueShown how;
    if (const Option* option = FindOption(word)) {
        if (!option->takesValue) return false;
        how = option->shown;
    } else if (const TransferRow* row = UPDATE_FindTransferWord(word)) {
        how = row->value == TransferValue::Url ? UpdateValueShown::Address : UpdateValueShown::Plain;
    } else {
        return false;
    }
    if (shown != nullptr) *shown = how;
    return true;
}

// An empty address prints the usage text, while a malformed one is logged; both give a non-zero
// result.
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
    // A null address is read as an empty string and fails the final test.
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
    // No dot closes the last group, so its length is checked here. "1.2.3.4.5" also fails here,
    // with 4 dots.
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
    // The 16-column padding lines the help up with the fixed text under FILE.
    for (const TransferRow& row : UPDATE_Transfers()) printf("        %-16s%s\n", row.word, row.help);
    fputs("FILE:\n"
          "        all             update uImage, program and webctrl of device\n"
          "        uImage          update uImage  of device\n"
          "        program         update program of device\n"
          "        config          update config of device\n"
          "        u-boot          update u-boot  of device\n"
          "        activex         update activex and logo of device\n",
          stdout);
    // Without a bound profile the mask is 0 and no slave line is printed.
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
    // Redirected output is fully buffered; flushing hands the text over now instead of at a normal
    // exit.
    fflush(stdout);
}

int UPDATE_FixAction(int16_t FixValue)
{
    (void)FixValue;
    return 0;
}
