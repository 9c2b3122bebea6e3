// Drives the environment rewrite across recorder runs, for the power-cut
// scenario:
//   custom_env_tool prepare MAIN_LENGTH BAK_LENGTH   known blocks on both copies
//   custom_env_tool rewrite PUB_VERSION              UPDATE_UpdateEnvCrc, its result as status
//   custom_env_tool check                            status 0 when a copy is usable
//   custom_env_tool unchanged MAIN_LENGTH BAK_LENGTH status 0 when both are as prepared
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "custom/env.h"
#include "env_blocks.h"
#include "base/log.h"
#include "package/running_versions.h"

namespace {
uint32_t Length(const char* text)
{
    return static_cast<uint32_t>(strtoul(text, nullptr, 0));
}
} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && strcmp(argv[1], "prepare") == 0)
        return envblocks::WriteCopy(0, Length(argv[2])) && envblocks::WriteCopy(1, Length(argv[3])) ? 0 : 1;
    if (argc == 4 && strcmp(argv[1], "unchanged") == 0) {
        bool same = true;
        for (int copy = 0; copy < 2; ++copy) {
            bool ok = envblocks::ReadCopy(copy) == envblocks::Prepared(copy, Length(argv[2 + copy]));
            printf("%s %s\n", envblocks::kDevices[copy], ok ? "as prepared" : "changed");
            same = same && ok;
        }
        return same ? 0 : 1;
    }
    if (argc == 3 && strcmp(argv[1], "rewrite") == 0) {
        UPDATE_OpenLog();
        UPDATE_SetImagePubVersion(argv[2]);
        return UPDATE_UpdateEnvCrc() == 0 ? 0 : 1;
    }
    if (argc == 2 && strcmp(argv[1], "check") == 0) {
        uint32_t lengths[2];
        for (int copy = 0; copy < 2; ++copy) lengths[copy] = envblocks::ValidLength(copy, envblocks::ReadCopy(copy));
        printf("mtd2 0x%x mtd7 0x%x\n", lengths[0], lengths[1]);
        return lengths[0] != 0 || lengths[1] != 0 ? 0 : 1;
    }
    fprintf(stderr, "usage: custom_env_tool prepare MAIN BAK | rewrite PUB | check | unchanged MAIN BAK\n");
    return 2;
}
