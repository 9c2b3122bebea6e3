// The index beside a package (PACKAGE.idx, package/package_index.h) in
// update-pack: the index command, create --index and sign --index, what
// info shows and what verify checks of it.
#pragma once
#include <cstdint>
#include <string>

#include "package/sha256.h"
#include "package/trust.h"

int PACK_Index(int argc, char* argv[]);

// Removes every "flag" from the arguments; true when there was one.
bool PACK_TakeFlag(int* argc, char* argv[], const char* flag);

// The index path of a package: the package path plus ".idx".
std::string PACK_IndexPath(const char* pszBinFile);

// Writes PACKAGE.idx for the package and prints one line on it; false with
// the message printed.
bool PACK_WriteIndex(const char* pszBinFile);

// The index beside a package as info shows it.
struct PackIndexView {
    std::string path;
    bool present = false;
    std::string problem; // why it does not parse, empty when it does
    uint64_t chunks = 0;
    uint64_t averageSize = 0; // of the chunks of the images, the header left out
    bool signaturePresent = false;
};
PackIndexView PACK_LookForIndex(const char* pszBinFile);
// The plain line ("index ...") when present.
void PACK_PrintIndexText(const PackIndexView& view);

// verify's check of the index beside the package, when there is one: it
// parses, names this package (size and SHA-256), every chunk matches the
// package's bytes and, with a trust (a key, a store), PACKAGE.idx.sig
// holds; trustShown names that trust in the line. Prints the checks that
// hold; true when there is no index or every check holds, otherwise false
// with verify's refusal ("PACKAGE.idx: index refused: ...").
bool PACK_VerifyIndex(const char* pszBinFile, uint64_t size, const unsigned char sha256[UPDATE_SHA256_SIZE],
                      const UpdateTrust* trust, const std::string& trustShown, std::string* refusal);
// Whether an index lies beside the package (verify then needs the SHA-256).
bool PACK_HasIndex(const char* pszBinFile);
