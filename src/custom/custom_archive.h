// The customisation archive of a package: manufacturing and configuration
// information, a boot logo and the web resources, extracted into /tmp/oem
// and applied one after another.
#pragma once
#include <cstddef>
#include <cstdint>

#include "base/names.h"

constexpr const char* UPDATE_OEM_DIR = "/tmp/oem";
constexpr const char* UPDATE_LOGO_NAME = "bootlogo_non.gz";
constexpr const char* UPDATE_RES_NAME = "res.zip";
constexpr const char* UPDATE_RES_ARCHIVE_NAME = "res_compress.tar.gz";

// What the archive may hold: its listing is refused beyond these, and so is
// an extraction that writes more than the sizes it claims.
constexpr size_t UPDATE_CUSTOM_MAX_ENTRIES = 256;
constexpr uint64_t UPDATE_CUSTOM_MAX_EXPANDED = 16ULL * 1024 * 1024;

// Checks the archive's listing, extracts the entries the steps use
// (oem/manuinfo.txt, oem/cfginfo.txt, oem/bootlogo_non.gz, oem/res.zip) into
// a fresh private directory under /tmp, moves them into /tmp/oem and applies
// them; nothing else of the archive is extracted. An archive with a link, a
// path that leaves its directory, an entry that would replace a file in /tmp
// (the updater's working files among them) or more than the limits above is
// refused with a message: -1 and nothing applied. unzip's result when the
// archive cannot be listed or extracted, otherwise 0: a step that fails is
// logged and the later ones still run.
int UPDATE_LoadCustom(const char* pszArchive);

// Moves /tmp/oem/NAME to /tmp and writes it with flash_tool. 0 when there is
// no such file, -1 when it is a symbolic link, mv's result when the move
// failed, else flash_tool's result.
int UPDATE_LoadLogoFile(const char* pszName);

// Packs /tmp/oem/NAME into /tmp/res_compress.tar.gz and writes that with
// flash_tool. 0 when there is no such file, -1 when it is a symbolic link or
// the archive cannot be made anew, tar's result when packing failed, else
// flash_tool's result.
int UPDATE_LoadResFile(const char* pszName);
