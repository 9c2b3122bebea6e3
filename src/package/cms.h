// A strict reader of the one CMS form packages are signed with: a DER
// SignedData, detached (no content inside), one signer, SHA-256, signed
// attributes, what "openssl cms -sign -binary -outform DER" writes. It only
// takes the bytes apart: whether they hold is the trust store's business.
// Every length is checked against the bytes it lies in; the spans point
// into the buffer given.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

struct UpdateCmsSpan {
    const unsigned char* p = nullptr;
    size_t len = 0;
};

enum class UpdateCmsSigAlg { RsaPkcs1, RsaPss, Ecdsa };

// At most this many certificates ride in a signature.
constexpr size_t UPDATE_CMS_MAX_CERTS = 8;

struct UpdateCms {
    std::vector<UpdateCmsSpan> certs; // the DER of each certificate carried
    // The signer: by issuer and serial number, or by subject key identifier.
    bool byKeyId = false;
    UpdateCmsSpan issuer; // the DER of the issuer's Name, tag included
    UpdateCmsSpan serial; // the serial number's content octets
    UpdateCmsSpan keyId;
    // The signed attributes as they lie, their [0] tag included: the
    // signature is over these bytes with the tag made a SET (0x31).
    UpdateCmsSpan signedAttrs;
    UpdateCmsSpan messageDigest; // 32 bytes
    UpdateCmsSigAlg sigAlg = UpdateCmsSigAlg::Ecdsa;
    int pssSaltLen = 0;
    UpdateCmsSpan signature;
};

// Whether the signature file is a CMS ContentInfo at all (a SEQUENCE that
// starts with an OID), as opposed to a raw signature: RSA's are no DER,
// ECDSA's a SEQUENCE of two INTEGERs.
bool UPDATE_LooksLikeCms(const unsigned char* data, size_t size);

// true with *cms filled, or false with *why naming the first fault.
bool UPDATE_ParseCms(const unsigned char* data, size_t size, UpdateCms* cms, std::string* why);
