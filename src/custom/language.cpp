#include "custom/language.h"

#include <mxml.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/owners.h"
#include "base/runner.h"

namespace {
constexpr unsigned kLanguageCodes = 128;

// Codes 32 to 127 have room in the table but no name yet.
const char* const kLanguageNames[kLanguageCodes] = {
    "ZH", "EN", "ZH_TW", "JA", "KO", "FR", "ES", "RU", "DE", "FA", "PL",  "ID",  "TH",  "PT", "AR", "IW",
    "IT", "EL", "CS",    "TR", "DA", "NO", "RO", "DU", "SK", "HU", "BUL", "CRO", "LV", "UK", "SER", "VN",
};

struct TreeDeleter {
    void operator()(mxml_node_t* node) const { mxmlDelete(node); }
};

// A decimal unsigned conversion as the device's 32-bit C library does it:
// leading blanks and one sign, digits up to the first other character,
// all ones on overflow, 0 when no digit comes.
uint32_t ParseUnsigned(const char* text)
{
    while (isspace(static_cast<unsigned char>(*text))) ++text;
    bool negative = *text == '-';
    if (*text == '-' || *text == '+') ++text;
    if (!isdigit(static_cast<unsigned char>(*text))) return 0;
    errno = 0;
    unsigned long long value = strtoull(text, nullptr, 10);
    if (errno == ERANGE || value > UINT32_MAX) return UINT32_MAX;
    uint32_t result = static_cast<uint32_t>(value);
    return negative ? 0u - result : result;
}

// Comma-separated words; runs of commas count as one separator.
void ParseLanguageMask(const char* text, uint32_t mask[UPDATE_LANGUAGE_WORDS])
{
    unsigned word = 0;
    while (*text != '\0' && word < UPDATE_LANGUAGE_WORDS) {
        text += strspn(text, ",");
        size_t len = strcspn(text, ",");
        if (len == 0) break;
        mask[word++] = ParseUnsigned(std::string(text, len).c_str());
        text += len;
    }
}

// A document of nothing but text holds no markup; the library would have
// returned no tree for it.
bool HasMarkup(mxml_node_t* top)
{
    for (mxml_node_t* n = mxmlGetFirstChild(top); n != nullptr; n = mxmlGetNextSibling(n)) {
        if (mxmlGetType(n) != MXML_TEXT && mxmlGetType(n) != MXML_OPAQUE) return true;
    }
    return false;
}

// What a load under our own node showed of the document's top level: its
// first node, when that is an element, and whether anything came beside it.
struct TopLevel {
    mxml_node_t* top;
    mxml_node_t* root = nullptr;
    bool beside = false;
};

void WatchTopLevel(mxml_node_t* node, mxml_sax_event_t event, void* data)
{
    auto* seen = static_cast<TopLevel*>(data);
    if (event == MXML_SAX_ELEMENT_CLOSE) {
        if (node == seen->root) seen->beside = true;
    } else if (mxmlGetParent(node) == seen->top) {
        if (event == MXML_SAX_ELEMENT_OPEN && seen->root == nullptr && !seen->beside) {
            seen->root = node;
        } else {
            seen->beside = true;
        }
    }
}

// Whether everything the load read lies inside one root element that it
// never saw closed.
bool InsideOpenRoot(FILE* file)
{
    rewind(file);
    std::unique_ptr<mxml_node_t, TreeDeleter> top(mxmlNewElement(MXML_NO_PARENT, "devcap file"));
    if (!top) return false;
    TopLevel seen{top.get()};
    if (mxmlSAXLoadFile(top.get(), file, MXML_NO_CALLBACK, WatchTopLevel, &seen) != nullptr) return false;
    return seen.root != nullptr && !seen.beside;
}

// Loaded under a node of our own: the library keeps every top-level node and
// every node of a broken document there, so deleting it frees them all. A
// blank in its name keeps any close tag of the file from closing it. The
// own node refuses a document whose root element is still open at its end,
// which the plain load (no top node) takes; for a document that lies wholly
// inside one root element the plain load loses no node, so it decides then,
// and that root is searched as its load returns it.
std::unique_ptr<mxml_node_t, TreeDeleter> LoadDevCap(FILE* file)
{
    std::unique_ptr<mxml_node_t, TreeDeleter> tree(mxmlNewElement(MXML_NO_PARENT, "devcap file"));
    if (tree && mxmlLoadFile(tree.get(), file, MXML_NO_CALLBACK) != nullptr)
        return HasMarkup(tree.get()) ? std::move(tree) : nullptr;
    if (!InsideOpenRoot(file)) return nullptr;
    rewind(file);
    tree.reset(mxmlLoadFile(nullptr, file, MXML_NO_CALLBACK));
    return tree;
}

mxml_node_t* FindElement(mxml_node_t* tree, const char* name)
{
    return mxmlFindElement(tree, tree, name, nullptr, nullptr, MXML_DESCEND);
}
} // namespace

int UPDATE_LoadCfgInfo(const char* pszFile)
{
    if (access(pszFile, F_OK) != 0) return 0;
    std::vector<std::string> cmd{"loadtools", pszFile, "CfgInfo"};
    UPDATE_LOG_FILE("%s", UPDATE_JoinWords(cmd).c_str());
    return UPDATE_RunArgv(cmd);
}

int UPDATE_GetXmlLanguage(uint32_t auiSupport[UPDATE_LANGUAGE_WORDS], uint8_t* pucDefault, const char* pszDevCap)
{
    if (access(pszDevCap, F_OK) != 0) {
        UPDATE_LOG("%s inexistence", pszDevCap);
        return -1;
    }
    FilePtr file(fopen(pszDevCap, "re"));
    if (!file) {
        UPDATE_LOG("Failed to open file(%s)", pszDevCap);
        return -1;
    }
    std::unique_ptr<mxml_node_t, TreeDeleter> tree = LoadDevCap(file.get());
    if (!tree) {
        UPDATE_LOG("XmlNode is NULL.");
        return -1;
    }
    file.reset();

    uint32_t mask[UPDATE_LANGUAGE_WORDS] = {};
    uint8_t language = UPDATE_NO_LANGUAGE;
    if (mxml_node_t* custom = FindElement(tree.get(), "ACustomCfg")) {
        if (const char* support = mxmlElementGetAttr(custom, "SupportLanguage")) ParseLanguageMask(support, mask);
    } else {
        UPDATE_LOG("A custom node is NULL.");
    }
    if (mxml_node_t* current = FindElement(tree.get(), "CurLanguage")) {
        if (const char* text = mxmlGetText(current, nullptr)) language = static_cast<uint8_t>(ParseUnsigned(text));
    } else {
        UPDATE_LOG("Current language node is NULL.");
    }

    if (language == UPDATE_NO_LANGUAGE && mask[0] == 0 && mask[1] == 0 && mask[2] == 0 && mask[3] == 0) {
        UPDATE_LOG("Default and support language are inexistence.");
        return -1;
    }
    if (language < kLanguageCodes && (mask[language / 32] >> (language % 32) & 1u) != 0) {
        memcpy(auiSupport, mask, sizeof mask);
        *pucDefault = language;
        return 0;
    }
    UPDATE_LOG("Default language(%u) is not in support language(%u/%u/%u/%u).", language, mask[0], mask[1], mask[2],
               mask[3]);
    return -1;
}

int UPDATE_LoadLanguageInfo()
{
    uint32_t mask[UPDATE_LANGUAGE_WORDS] = {};
    uint8_t language = UPDATE_NO_LANGUAGE;
    if (UPDATE_GetXmlLanguage(mask, &language) != 0) return -1;
    UPDATE_LOG("Get xml language default:%u, support:%u,%u,%u,%u.", language, mask[0], mask[1], mask[2], mask[3]);

    {
        FilePtr file(fopen(UPDATE_CFGINFO_PATH, "we"));
        if (!file) {
            UPDATE_LOG("Failed to open %s.", UPDATE_CFGINFO_PATH);
            return -1;
        }
        // A supported code that has no name yet goes by its number.
        const char* name = UPDATE_GetLanguageName(language);
        std::string defaultName = name != nullptr ? name : std::to_string(language);
        int written = fprintf(file.get(),
                              "@@\r\nE_CONFIG_VER:1.00\r\nDEFAULT_LANGUAGE:%s\r\nSUPPORT_LANGUAGE:%x,%x,%x,%x\r\n$$\r\n",
                              defaultName.c_str(), mask[0], mask[1], mask[2], mask[3]);
        // The lines reach the file only when the stream is closed.
        if (UPDATE_CloseFile(file) != 0 || written < 0) {
            UPDATE_LOG("Failed to write %s.", UPDATE_CFGINFO_PATH);
            UPDATE_RunShell("rm -f /tmp/cfginfo.txt");
            return -1;
        }
    }
    int iRet = UPDATE_LoadCfgInfo(UPDATE_CFGINFO_PATH);
    if (iRet != 0) UPDATE_LOG("Failed to load %s, %ld.", UPDATE_CFGINFO_PATH, static_cast<long>(iRet));
    UPDATE_RunShell("rm -f /tmp/cfginfo.txt");
    return iRet;
}

const char* UPDATE_GetLanguageName(uint8_t code)
{
    return code < kLanguageCodes ? kLanguageNames[code] : nullptr;
}
