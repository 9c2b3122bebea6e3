// The capability-file reader on arbitrary files.
#include <fcntl.h>
#include <mxml.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "custom/language.h"
#include "support/support.h"

namespace {
std::string g_dir;
std::string g_path;

void Quiet(const char*) {}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_dir = testsupport::MakeTempDir();
    if (g_dir.empty()) abort();
    g_path = g_dir + "/devcap.xml";
    atexit([] { testsupport::RemoveTree(g_dir); });
    // The reader's messages go to the console; keep the fuzzer's output readable.
    int devNull = open("/dev/null", O_WRONLY);
    dup2(devNull, STDOUT_FILENO);
    close(devNull);
    mxmlSetErrorCallback(Quiet);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!testsupport::WriteFile(g_path, std::string(reinterpret_cast<const char*>(data), size))) abort();

    uint32_t mask[UPDATE_LANGUAGE_WORDS] = {};
    uint8_t language = UPDATE_NO_LANGUAGE;
    if (UPDATE_GetXmlLanguage(mask, &language, g_path.c_str()) == 0) {
        // Success promises a supported default.
        if (language >= 128 || ((mask[language / 32] >> (language % 32)) & 1u) == 0) abort();
    }
    return 0;
}
