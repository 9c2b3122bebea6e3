// The capability-file reader on arbitrary files.
#include <fcntl.h>
#include <mxml.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "custom/language.h"

namespace {
std::string g_path;

void Quiet(const char*) {}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char tmpl[] = "/tmp/fuzz_devcapXXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) abort();
    close(fd);
    g_path = tmpl;
    atexit([] { unlink(g_path.c_str()); });
    // The reader's messages go to the console; keep the fuzzer's output readable.
    int devNull = open("/dev/null", O_WRONLY);
    dup2(devNull, STDOUT_FILENO);
    close(devNull);
    mxmlSetErrorCallback(Quiet);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FILE* f = fopen(g_path.c_str(), "wb");
    if (f == nullptr) abort();
    fwrite(data, 1, size, f);
    fclose(f);

    uint32_t mask[UPDATE_LANGUAGE_WORDS] = {};
    uint8_t language = UPDATE_NO_LANGUAGE;
    if (UPDATE_GetXmlLanguage(mask, &language, g_path.c_str()) == 0) {
        // Success promises a supported default.
        if (language >= 128 || ((mask[language / 32] >> (language % 32)) & 1u) == 0) abort();
    }
    return 0;
}
