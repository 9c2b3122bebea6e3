// update-pack index, and the index in create, sign, info and verify.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/owners.h"
#include "pack/pack.h"
#include "pack/pack_index.h"
#include "package/auth.h"
#include "package/package_index.h"

namespace {

const char* const INDEX_USAGE =
    "Usage: update-pack index PACKAGE\n"
    "Writes PACKAGE.idx beside PACKAGE: the package's size and SHA-256 and the\n"
    "content-defined chunks of its header and sub-images with their SHA-256,\n"
    "from which a recorder fetches only what its flash does not hold. Sign it\n"
    "like the package (sign --index signs both). create --index and\n"
    "sign --index write it too.\n";

} // namespace

// Closes the gaps in argv in place and keeps the order of the rest. From create, --index, m, p
// with argc 4 it leaves create, m, p with argc 3. Repeats of the flag are all taken out, and
// argv[0] is never looked at.
bool PACK_TakeFlag(int* argc, char* argv[], const char* flag)
{
    bool seen = false;
    int out = 1;
    for (int i = 1; i < *argc; ++i) {
        if (strcmp(argv[i], flag) == 0) {
            seen = true;
        } else {
            argv[out++] = argv[i];
        }
    }
    *argc = out;
    // Keeps the list ended by a null pointer at its new length. When nothing was removed this
    // writes argv[argc], so the array needs that slot, as main's has.
    argv[out] = nullptr;
    return seen;
}

// The suffix is added to the whole name, not put in place of an extension. The index's signature
// path is derived from this one in turn.
std::string PACK_IndexPath(const char* pszBinFile)
{
    return std::string(pszBinFile) + UPDATE_INDEX_SUFFIX;
}

// Reads the package back by its path, so create may call it only after the package is committed
// there.
bool PACK_WriteIndex(const char* pszBinFile)
{
    UniqueFd fd(open(pszBinFile, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        PACK_Error("%s: %s", pszBinFile, strerror(errno));
        return false;
    }
    UpdatePackageIndex index;
    std::string why;
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) {
        PACK_Error("%s: %s", pszBinFile, strerror(errno));
        return false;
    }
    // The chunking parameters depend on the package's size, taken from the same descriptor the
    // chunks are then read from.
    if (!UPDATE_BuildPackageIndex(fd.get(), UPDATE_IndexParamsFor(static_cast<uint64_t>(st.st_size)), &index, &why)) {
        PACK_Error("%s: no index: %s", pszBinFile, why.c_str());
        return false;
    }
    fd.reset();
    std::vector<unsigned char> bytes = UPDATE_EncodeIndex(index);
    std::string path = PACK_IndexPath(pszBinFile);
    PackOutputFile out;
    // The chain stops at the first step that fails, so a partly written index is never committed.
    if (!out.Open(path) || !UPDATE_WriteAll(out.fd(), bytes.data(), bytes.size()) || !out.Commit()) {
        PACK_Error("%s: write failed: %s", path.c_str(), strerror(errno));
        return false;
    }
    printf("%s: %zu chunks in %zu sections, %zu bytes\n", path.c_str(), index.chunks.size(), index.sections.size(),
           bytes.size());
    return true;
}

int PACK_Index(int argc, char* argv[])
{
    if (PACK_WantsHelp(argc, argv)) {
        fputs(INDEX_USAGE, stdout);
        return PACK_EXIT_OK;
    }
    PackArgs args;
    // The 0 allows none of the optional arguments; an empty result means the arguments were fine.
    std::string misuse = PACK_ParseArgs(argc, argv, 0, &args);
    if (!misuse.empty()) return PACK_UsageError(argv[0], INDEX_USAGE, "%s", misuse.c_str());
    return PACK_WriteIndex(args.package) ? PACK_EXIT_OK : PACK_EXIT_FAILED;
}

// Asks only whether the file exists; its content is judged by PACK_LookForIndex or
// PACK_VerifyIndex.
bool PACK_HasIndex(const char* pszBinFile)
{
    struct stat st {};
    return stat(PACK_IndexPath(pszBinFile).c_str(), &st) == 0;
}

// Fills the view as far as it gets. Without an index only the path is set; with an unreadable one,
// present and problem are set and the figures are not, so callers must look at problem before they
// use them.
PackIndexView PACK_LookForIndex(const char* pszBinFile)
{
    PackIndexView view;
    view.path = PACK_IndexPath(pszBinFile);
    struct stat st {};
    if (stat(view.path.c_str(), &st) != 0) return view;
    view.present = true;
    // Presence only: nothing here checks the signature.
    view.signaturePresent = stat(UPDATE_SignaturePath(view.path.c_str()).c_str(), &st) == 0;
    UpdatePackageIndex index;
    if (!UPDATE_ReadIndexFile(view.path.c_str(), &index, nullptr, &view.problem)) return view;
    view.chunks = index.chunks.size();
    uint64_t bytes = 0;
    uint64_t count = 0;
    for (const UpdateIndexSection& s : index.sections) {
        // The header's section is left out of the average but not out of chunks. With one header
        // chunk and sections of 6000 bytes in 3 chunks and 2000 in 1, the average is 8000 / 4 =
        // 2000 while chunks is 5.
        if (s.kind == UpdateIndexKind::Header) continue;
        bytes += s.length;
        count += s.chunkCount;
    }
    // An index with no sub-image chunks would divide by zero.
    view.averageSize = count != 0 ? bytes / count : 0;
    return view;
}

void PACK_PrintIndexText(const PackIndexView& view)
{
    if (!view.present) return;
    if (!view.problem.empty()) {
        printf("index           ! %s: %s\n", view.path.c_str(), view.problem.c_str());
        return;
    }
    printf("index           %s: %llu chunks, average %llu bytes, signature %s\n", view.path.c_str(),
           static_cast<unsigned long long>(view.chunks), static_cast<unsigned long long>(view.averageSize),
           view.signaturePresent ? "present (verify checks both)" : "missing");
}

// A missing index passes, since it is optional. size and sha256 must describe the package at
// pszBinFile as the caller has just read it. A null trust skips the signature only; refusal is set
// only when the result is false.
bool PACK_VerifyIndex(const char* pszBinFile, uint64_t size, const unsigned char sha256[UPDATE_SHA256_SIZE],
                      const UpdateTrust* trust, const std::string& trustShown, std::string* refusal)
{
    std::string path = PACK_IndexPath(pszBinFile);
    if (!PACK_HasIndex(pszBinFile)) return true;
    UpdatePackageIndex index;
    unsigned char indexSha[UPDATE_SHA256_SIZE];
    std::string why;
    // The chunk check needs the package's bytes, not just its digest, and the caller hands over no
    // descriptor.
    UniqueFd fd(open(pszBinFile, O_RDONLY | O_CLOEXEC));
    if (!fd) why = std::string("the package cannot be read again: ") + strerror(errno);
    // The order runs from cheap to costly: the index must be readable, then name this package, and
    // only then are its chunks compared. The first failure ends the chain, so why gives that one
    // reason.
    if (!fd || !UPDATE_ReadIndexFile(path.c_str(), &index, indexSha, &why) ||
        !UPDATE_IndexNamesPackage(index, size, sha256, &why) || !UPDATE_CheckIndexChunks(index, fd.get(), &why)) {
        *refusal = path + ": index refused: " + why;
        return false;
    }
    printf("index ok: %s, %zu chunks, each matches the package\n", path.c_str(), index.chunks.size());
    // The signature is checked over the digest taken when the index was read, so the verdict is on
    // the index whose chunks were just compared. The line above is already printed by then and may
    // be followed by a refusal.
    if (trust == nullptr) {
        printf("index signature not checked (no --key)\n");
    } else if (UPDATE_CheckPackageSignatureDigest(path.c_str(), indexSha, *trust) == 0) {
        printf("index signature ok: %s with %s\n", UPDATE_SignaturePath(path.c_str()).c_str(), trustShown.c_str());
    } else {
        *refusal = path + ": index signature refused";
        return false;
    }
    return true;
}
