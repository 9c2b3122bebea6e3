// The manufacturing-information line rewrite on arbitrary files, with the
// device queries answered from the input instead of a shell.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "custom/manuinfo.h"

namespace {
std::string g_in;
std::string g_out;
std::string g_answer;
bool g_answers = false;

bool Query(const char*, char* pszLine, size_t size)
{
    if (!g_answers) return false;
    snprintf(pszLine, size, "%s", g_answer.c_str());
    return true;
}

std::string TempFile(const char* tmpl)
{
    std::string path = tmpl;
    int fd = mkstemp(path.data());
    if (fd < 0) abort();
    close(fd);
    return path;
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_in = TempFile("/tmp/fuzz_manuinXXXXXX");
    g_out = TempFile("/tmp/fuzz_manuoutXXXXXX");
    atexit([] {
        unlink(g_in.c_str());
        unlink(g_out.c_str());
    });
    return 0;
}

// First byte: whether the queries answer; up to the first NUL after it: the
// answer; the rest: the file.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    g_answers = (data[0] & 1) != 0;
    const char* rest = reinterpret_cast<const char*>(data + 1);
    size_t restSize = size - 1;
    size_t answerLen = strnlen(rest, restSize);
    g_answer.assign(rest, answerLen);
    std::string file = answerLen < restSize ? std::string(rest + answerLen + 1, restSize - answerLen - 1) : "";
    {
        std::ofstream(g_in, std::ios::binary) << file;
    }
    if (UPDATE_AdaptManuInfo(g_in.c_str(), g_out.c_str(), Query) != 0) abort();
    if (!g_answers && file.find('\0') == std::string::npos) {
        // With no device values every line goes through unchanged.
        std::ifstream in(g_out, std::ios::binary);
        std::stringstream out;
        out << in.rdbuf();
        if (out.str() != file) abort();
    }
    return 0;
}
