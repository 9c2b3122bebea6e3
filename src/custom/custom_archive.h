// The customisation archive of a package: manufacturing and configuration
// information, a boot logo and the web resources, extracted into /tmp/oem
// and applied one after another.
#pragma once

#include "base/names.h"

constexpr const char* UPDATE_OEM_DIR = "/tmp/oem";
constexpr const char* UPDATE_LOGO_NAME = "bootlogo_non.gz";
constexpr const char* UPDATE_RES_NAME = "res.zip";
constexpr const char* UPDATE_RES_ARCHIVE_NAME = "res_compress.tar.gz";

// Extracts the archive under /tmp and applies what it put into /tmp/oem;
// a file there that is a symbolic link is not applied. unzip's result when
// the extraction failed, otherwise 0: a step that fails is logged and the
// later ones still run.
int UPDATE_LoadCustom(const char* pszArchive);

// Moves /tmp/oem/NAME to /tmp and writes it with flash_tool. 0 when there is
// no such file, -1 when it is a symbolic link, else flash_tool's result.
int UPDATE_LoadLogoFile(const char* pszName);

// Packs /tmp/oem/NAME into /tmp/res_compress.tar.gz and writes that with
// flash_tool. 0 when there is no such file, -1 when it is a symbolic link,
// else flash_tool's result.
int UPDATE_LoadResFile(const char* pszName);
