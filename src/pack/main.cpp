/*
 * Turns the first command-line argument into an action: prints the help or version text, or looks
 * the word up in a table and hands control to that command's function. Whatever that function
 * returns becomes the exit status. The hash setting at the top of main is made before a command
 * can run.
 */
#include <cstdio>
#include <cstring>

#include "base/platform.h"
#include "pack/pack.h"
#include "pack/pack_index.h"
#include "package/package_hashes.h"

namespace {

const char* const PACK_USAGE =
    "Usage: update-pack COMMAND [ARGUMENTS]\n"
    "Builds, inspects, verifies, extracts from and signs update packages.\n"
    "\n"
    "  create MANIFEST PACKAGE            build a package from a manifest\n"
    "  info [--json] PACKAGE              show header, rows, CRC and signature state\n"
    "  verify [--key PUBLIC.pem] PACKAGE  check the CRC and, with a key, PACKAGE.sig\n"
    "         [--trust DIR]               (or against a trust-store folder)\n"
    "  extract PACKAGE ROW FILE           copy one sub-image out\n"
    "  sign --key KEY PACKAGE             write PACKAGE.sig (with --cert, a CMS one)\n"
    "  index PACKAGE                      write PACKAGE.idx, the chunk index\n"
    "  --version                          show update-pack's version\n"
    "\n"
    "update-pack COMMAND --help describes a command. Exit status: 0 success,\n"
    "1 failure, 2 bad usage.\n";

struct PackCommand {
    const char* name;
    int (*run)(int argc, char* argv[]);
};

// The lookup in main uses this table alone. The usage text above is written by hand, so a new
// command needs an entry in both.
const PackCommand PACK_COMMANDS[] = {
    {"create", PACK_Create}, {"info", PACK_Info}, {"verify", PACK_Verify},
    {"extract", PACK_Extract}, {"sign", PACK_Sign},
    {"index", PACK_Index},
};

} // namespace

int main(int argc, char* argv[])
{
    // Each command reads a package at most once for checking.
    UPDATE_KeepNoPackageHashes();
    // Must come first, because everything below reads argv[1].
    if (argc < 2) {
        PACK_Error("no command given");
        fputs(PACK_USAGE, stderr);
        return PACK_EXIT_USAGE;
    }
    if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "help") == 0) {
        fputs(PACK_USAGE, stdout);
        return PACK_EXIT_OK;
    }
    if (strcmp(argv[1], "--version") == 0) {
        printf("update-pack %s (packages for the updater %s, platform %u)\n", UPDATE_PROJECT_VERSION_TEXT,
               UPDATE_VERSION_TEXT, PLATFORM_ID);
        return PACK_EXIT_OK;
    }
    // For "update-pack info --json a.pkg" argc is 4; the command gets argc 3 and argv {"info",
    // "--json", "a.pkg"}. "info --help" therefore reaches the command, not the help branch above.
    for (const PackCommand& command : PACK_COMMANDS) {
        // The command sees itself as argv[0].
        if (strcmp(argv[1], command.name) == 0) return command.run(argc - 1, argv + 1);
    }
    PACK_Error("unknown %s '%s' (update-pack --help lists them)", argv[1][0] == '-' ? "option" : "command", argv[1]);
    return PACK_EXIT_USAGE;
}
