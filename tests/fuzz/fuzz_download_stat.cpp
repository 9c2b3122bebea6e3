// The statistics file is shared with other processes of the device: any
// content must parse without fault.
#include <cstddef>
#include <cstdint>

#include "acquire/progress_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    uint32_t rate = 0;
    uint32_t state = 0;
    UPDATE_ParseDownloadStat(reinterpret_cast<const char*>(data), size, &rate, &state);
    return 0;
}
