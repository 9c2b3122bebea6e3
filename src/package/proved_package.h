// The one proof of a package (or of a bare image): opened once, its bytes
// hashed once and checked against the signature beside it, and from then on
// every read of it made from that same descriptor. Where a child process
// needs a path (nandwrite, flashcp, the started updater), it gets one that
// nobody but root can have changed since the proof: the file itself when it
// and every directory above it are closed to others and it lies in RAM, or
// else a private copy that the proof writes as it hashes.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/names.h"
#include "base/owners.h"
#include "package/format.h"
#include "package/package_hashes.h"
#include "package/trust.h"

struct ProvedPackage {
    UniqueFd fd;        // the proved bytes; read them with pread only
    std::string origin; // the path the proof was asked for, as given
    // The proved bytes by name, for child processes: the real path of the
    // file proved in place, or the private copy. Empty when the file was
    // proved in place without a copy allowed and is not safe to name.
    std::string path;
    bool copied = false;
    uint64_t size = 0;
    PackageHashes hashes;
    std::vector<unsigned char> signature; // as read, once
};

// Proves the file at pszFile against pszFile + ".sig" and the trust store
// (the key path stands for the trust UPDATE_TrustForKey gives).
// pszCopyPath: where the private copy goes (with its signature beside it)
// when the file is not safe in place; nullptr proves from the descriptor
// alone and copies nothing (update-pack, whose children read nothing).
//   0    proved;
//   -1   the file cannot be opened, or is no regular file: nothing logged,
//        errno tells why (EINVAL for a file that is not regular);
//   UPDATE_SIGNATURE_REFUSED  with one logged line: the key, the
//        signature, a read or the copy failed, or the signature does not
//        hold.
// onHashed, when given, is called once with the hashes before the signature
// is checked; with no copy path, before the key and the signature are read
// too, so that update-pack reports the CRC ahead of any refusal's line.
[[nodiscard]] int UPDATE_ProveFile(const char* pszFile, const char* pszCopyPath, ProvedPackage* proved,
                     const char* pszKeyFile = UPDATE_PACKAGE_KEY,
                     const std::function<void(const PackageHashes&)>& onHashed = {});
[[nodiscard]] int UPDATE_ProveFile(const char* pszFile, const char* pszCopyPath, ProvedPackage* proved,
                                   const UpdateTrust& trust,
                                   const std::function<void(const PackageHashes&)>& onHashed = {});

// True when the proved file at fd may be named by its real path: a regular
// file of root's, closed to others, on a RAM file system (removable media
// and shares can answer a second read differently), every link of it in
// its own directory (the hand-over's second name lies beside it), and every
// directory above it root's and closed or sticky. *realPath gets the path.
bool UPDATE_IsSafeInPlace(int fd, std::string* realPath);

// Removes the private copy and its signature, if the proof made them.
void UPDATE_DropProvedCopy(const ProvedPackage& proved);

// The header fields of the proved package, read from its descriptor: the
// version text and the compatibility list (a short file leaves zeros).
// 0, or -1 on a read error.
[[nodiscard]] int UPDATE_ReadProvedHead(const ProvedPackage& proved, char* pszVersion, char* pszCompatList);

// The proved signature beside path (path + ".sig") in a file of root's
// closed to others, rewritten from memory when anything else lies there.
// 0 or -1 with the logged line.
[[nodiscard]] int UPDATE_PlaceProvedSignature(const ProvedPackage& proved, const char* path);
