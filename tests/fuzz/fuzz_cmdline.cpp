// Arbitrary argument vectors for the command-line parser: the input is split
// at NUL bytes into words, behind the program name.
#include "base/platform.h"
#include "front/cmdline.h"
#include "base/text.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

template <size_t N>
void CheckTerminated(const char (&text)[N])
{
    if (strnlen(text, N) >= N) abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The address check logs to the console; keep the fuzzer's output readable.
    if (freopen("/dev/null", "w", stdout) == nullptr) return 0;
    PLATFORM_Init(nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<std::string> words;
    std::string word;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\0') {
            words.push_back(word);
            word.clear();
        } else {
            word.push_back(static_cast<char>(data[i]));
        }
    }
    if (size > 0) words.push_back(word);

    std::vector<const char*> argv{"update"};
    for (const std::string& w : words) argv.push_back(w.c_str());
    argv.push_back(nullptr);

    UpdateRequest request{};
    char unknown[UPDATE_UNKNOWN_WORDS_SIZE] = "";
    int ret = UPDATE_ParseCmdLine(static_cast<int>(argv.size() - 1), argv.data(), &request, unknown);
    if (ret != 0 && ret != -1) abort();
    CheckTerminated(request.remote);
    CheckTerminated(request.user);
    CheckTerminated(request.password);
    CheckTerminated(request.path);
    CheckTerminated(request.url);
    CheckTerminated(unknown);
    // Only supported kinds and the first-stage bit ever get in.
    if ((request.UpdateType & ~(PLATFORM_Profile()->imageMask | 0x040u)) != 0) abort();

    (void)UPDATE_CheckRemote(&request);
    char params[UPDATE_UNKNOWN_WORDS_SIZE] = "";
    UPDATE_AppendTypeWord(request.UpdateType & ~0x040u, 1, params);
    UPDATE_AppendModeWords(request.ForceFlag, request.RebootFlag, params);
    UPDATE_AppendText(params, unknown);
    CheckTerminated(params);
    return 0;
}
