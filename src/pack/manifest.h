// The manifest update-pack builds a package from (see docs/update-pack.md).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct PackRowSpec {
    bool present = false;
    int line = 0;     // of its [row N] line, for messages
    std::string name; // the row's name in the table
    std::string file; // the image, resolved against the manifest's directory
    uint32_t flashOffset = 0;
};

struct PackManifest {
    std::string innerVersion;
    std::string reserved;
    std::string publicVersion;
    std::vector<std::string> compatible;
    size_t rowCount = 0;
    std::vector<PackRowSpec> rows; // rowCount entries; absent rows not present
};

// Reads and checks a manifest against the format's limits. false, with one
// line "MANIFEST:LINE: problem" on standard error, when it is unfit.
bool PACK_ReadManifest(const char* pszManifest, PackManifest* manifest);
