/*
 * Walks the signature from the outside in with nested Readers: entering an element gives a Reader
 * confined to its content and moves the outer one past it, so an inner walk cannot run into the
 * neighbouring element. UPDATE_ParseCms opens the outer layers and collects the certificates, then
 * SignerInfo takes the signer, with SignedAttributes and PssParams for its inner parts. The steps
 * follow the order in which the elements lie, so they cannot be swapped. The Readers of one parse
 * share one message string, in which the first fault stays.
 */
#include "package/cms.h"

#include <cstring>

#include <mbedtls/asn1.h>

namespace {

// Content octets of object identifiers, without tag and length, because the Readers hand an OID
// back with both stripped.
constexpr unsigned char kSignedData[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
constexpr unsigned char kData[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
constexpr unsigned char kSha256[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
constexpr unsigned char kContentType[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x03};
constexpr unsigned char kMessageDigest[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x04};
constexpr unsigned char kRsaEncryption[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
constexpr unsigned char kSha256WithRsa[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B};
constexpr unsigned char kRsaPss[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0A};
constexpr unsigned char kMgf1[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x08};
constexpr unsigned char kEcdsaSha256[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02};

// Bounds on lists whose length the input decides: a ninth digest algorithm or a thirty-third
// signed attribute is refused.
constexpr size_t kMaxAlgorithms = 8;
constexpr size_t kMaxAttributes = 32;
constexpr size_t kSha256Size = 32;

// Tags are built by OR: kContext | kConstructed | 0 is 0x80 | 0x20 | 0 = 0xA0, the constructed
// [0], and kSequence is 0x30.
constexpr int kConstructed = MBEDTLS_ASN1_CONSTRUCTED;
constexpr int kContext = MBEDTLS_ASN1_CONTEXT_SPECIFIC;
constexpr int kSequence = MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE;
constexpr int kSet = MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SET;

// N comes from the array, and the length is compared before the bytes, so memcmp does not read
// past a shorter OID.
template <size_t N>
bool Is(const mbedtls_asn1_buf& oid, const unsigned char (&want)[N])
{
    return oid.tag == MBEDTLS_ASN1_OID && oid.len == N && memcmp(oid.p, want, N) == 0;
}

// A walk over DER bytes that stops at the first fault and names it.
class Reader {
public:
    // Owns nothing: the bytes and the message string must outlive the Reader. Those made with null
    // pointers are placeholders that Enter fills.
    Reader(const unsigned char* p, const unsigned char* end, std::string* why) : m_p(p), m_end(end), m_why(why) {}

    // Keeps a message already there, so a caller may call Fail again with a more general text
    // without losing the exact one. It returns false so that it can stand in a return statement.
    bool Fail(const char* what)
    {
        if (m_why->empty()) *m_why = what;
        return false;
    }
    bool AtEnd() const { return m_p == m_end; }
    // Tests for an optional element without moving; at the end of the bytes it is false.
    bool Peek(int tag) const { return m_p < m_end && *m_p == tag; }
    const unsigned char* Pos() const { return m_p; }

    // The next element of the tag: *inner reads its content, and the
    // reader moves past it.
    bool Enter(int tag, Reader* inner, const char* what)
    {
        // mbedtls_asn1_get_tag checks the tag and that the length fits before m_end, so p + len
        // stays inside this Reader. It works on a copy of the position, so a failure leaves the
        // Reader where it was.
        size_t len = 0;
        unsigned char* p = const_cast<unsigned char*>(m_p);
        if (mbedtls_asn1_get_tag(&p, m_end, &len, tag) != 0) return Fail(what);
        *inner = Reader(p, p + len, m_why);
        m_p = p + len;
        return true;
    }
    // Hands back the content without tag and length. An empty content passes, so callers that need
    // a certain size check it themselves.
    bool Content(int tag, UpdateCmsSpan* span, const char* what)
    {
        Reader inner(nullptr, nullptr, m_why);
        if (!Enter(tag, &inner, what)) return false;
        *span = UpdateCmsSpan{inner.m_p, static_cast<size_t>(inner.m_end - inner.m_p)};
        return true;
    }
    // The whole element, its tag and length included.
    bool Whole(int tag, UpdateCmsSpan* span, const char* what)
    {
        // Noted before Enter, which moves m_p past the element.
        const unsigned char* start = m_p;
        Reader inner(nullptr, nullptr, m_why);
        if (!Enter(tag, &inner, what)) return false;
        *span = UpdateCmsSpan{start, static_cast<size_t>(m_p - start)};
        return true;
    }
    bool Int(int* value, const char* what)
    {
        unsigned char* p = const_cast<unsigned char*>(m_p);
        if (mbedtls_asn1_get_int(&p, m_end, value) != 0) return Fail(what);
        m_p = p;
        return true;
    }
    // An AlgorithmIdentifier whose parameters are absent or NULL, or
    // (params != nullptr) anything, handed back.
    bool Algorithm(mbedtls_asn1_buf* oid, const char* what, mbedtls_asn1_buf* params = nullptr)
    {
        unsigned char* p = const_cast<unsigned char*>(m_p);
        mbedtls_asn1_buf got {};
        if (mbedtls_asn1_get_alg(&p, m_end, oid, &got) != 0) return Fail(what);
        m_p = p;
        if (params != nullptr) {
            *params = got;
            return true;
        }
        // mbedTLS leaves the parameters zeroed when there are none, so tag 0 means absent.
        if (got.tag != 0 && !(got.tag == MBEDTLS_ASN1_NULL && got.len == 0)) return Fail(what);
        return true;
    }
    bool Oid(mbedtls_asn1_buf* oid, const char* what)
    {
        UpdateCmsSpan s;
        if (!Content(MBEDTLS_ASN1_OID, &s, what)) return false;
        *oid = mbedtls_asn1_buf{MBEDTLS_ASN1_OID, s.len, const_cast<unsigned char*>(s.p)};
        return true;
    }
    // Refuses leftover bytes; without it, data could ride along unnoticed inside an element.
    bool End(const char* what) { return AtEnd() || Fail(what); }

private:
    const unsigned char* m_p;
    const unsigned char* m_end;
    std::string* m_why;
};

// Takes the Reader by reference, so the caller goes on after the algorithm.
bool Sha256Algorithm(Reader& r, const char* what)
{
    mbedtls_asn1_buf oid {};
    return r.Algorithm(&oid, what) && (Is(oid, kSha256) || r.Fail(what));
}

// RSASSA-PSS-params, with SHA-256 for the hash and the mask; the salt
// length is handed back (the DER default of 20 when absent).
bool PssParams(const mbedtls_asn1_buf& params, int* saltLen, std::string* why)
{
    const char* bad = "RSASSA-PSS parameters other than SHA-256 with MGF1-SHA-256";
    Reader outer(params.p, params.p + params.len, why);
    // Absent parameters have tag 0 and are refused here as well.
    if (params.tag != kSequence) return outer.Fail(bad);
    Reader hash(nullptr, nullptr, why), mgf(nullptr, nullptr, why);
    // The hash [0] and the mask [1] stand for SHA-1 when left out, so both must be present.
    if (!outer.Enter(kContext | kConstructed | 0, &hash, bad) || !Sha256Algorithm(hash, bad) || !hash.End(bad)) {
        return false;
    }
    if (!outer.Enter(kContext | kConstructed | 1, &mgf, bad)) return false;
    mbedtls_asn1_buf mgfOid {}, mgfParams {};
    // The mask function's own parameters are handed back unread, because they name a second hash
    // that is checked below.
    if (!mgf.Algorithm(&mgfOid, bad, &mgfParams) || !Is(mgfOid, kMgf1) || mgfParams.tag != kSequence ||
        !mgf.End(bad)) {
        return outer.Fail(bad);
    }
    // The mask's hash: the parameters are that AlgorithmIdentifier's own
    // content, its OID and maybe a NULL.
    Reader mgfHash(mgfParams.p, mgfParams.p + mgfParams.len, why);
    mbedtls_asn1_buf hashOid {};
    UpdateCmsSpan null;
    if (!mgfHash.Oid(&hashOid, bad) || !Is(hashOid, kSha256)) return outer.Fail(bad);
    if (!mgfHash.AtEnd() && (!mgfHash.Content(MBEDTLS_ASN1_NULL, &null, bad) || null.len != 0)) {
        return outer.Fail(bad);
    }
    if (!mgfHash.End(bad)) return false;
    *saltLen = 20;
    // Int overwrites the default set above: a signer with a 32-byte salt writes 32 here, and that
    // is what the caller gets. The bounds keep the length to 0 to 512.
    if (outer.Peek(kContext | kConstructed | 2)) {
        Reader salt(nullptr, nullptr, why);
        if (!outer.Enter(kContext | kConstructed | 2, &salt, bad) || !salt.Int(saltLen, bad) || !salt.End(bad)) {
            return false;
        }
        if (*saltLen < 0 || *saltLen > 512) return outer.Fail(bad);
    }
    // The trailer field may be left out; when present it must hold 1, which is also its default.
    if (outer.Peek(kContext | kConstructed | 3)) {
        Reader trailer(nullptr, nullptr, why);
        int value = 0;
        if (!outer.Enter(kContext | kConstructed | 3, &trailer, bad) || !trailer.Int(&value, bad) || value != 1) {
            return outer.Fail(bad);
        }
    }
    return outer.End(bad);
}

// Demands one content type and one message digest, in either order. Other attributes are accepted
// with their values unread, but count towards the limit. The Reader is taken by value, so this
// walk does not move the caller's.
bool SignedAttributes(Reader attrs, UpdateCms* cms, std::string* why)
{
    bool haveType = false;
    bool haveDigest = false;
    for (size_t n = 0; !attrs.AtEnd(); ++n) {
        if (n == kMaxAttributes) return attrs.Fail("too many signed attributes");
        Reader attr(nullptr, nullptr, why), values(nullptr, nullptr, why);
        mbedtls_asn1_buf type {};
        if (!attrs.Enter(kSequence, &attr, "signed attribute unreadable") ||
            !attr.Oid(&type, "signed attribute unreadable") ||
            !attr.Enter(kSet, &values, "signed attribute unreadable") || !attr.End("signed attribute unreadable")) {
            return false;
        }
        // The type must be data, the same that UPDATE_ParseCms demands of the encapsulated
        // content.
        if (Is(type, kContentType)) {
            mbedtls_asn1_buf value {};
            if (haveType) return attrs.Fail("content type attribute twice");
            if (!values.Oid(&value, "content type attribute unreadable") || !values.End("content type twice") ||
                !Is(value, kData)) {
                return attrs.Fail("content type attribute other than data");
            }
            haveType = true;
        } else if (Is(type, kMessageDigest)) {
            if (haveDigest) return attrs.Fail("message digest attribute twice");
            // The digest is handed on here, not compared with the package. The span is written
            // before its length is checked, so it counts only when the parse succeeds.
            if (!values.Content(MBEDTLS_ASN1_OCTET_STRING, &cms->messageDigest, "message digest unreadable") ||
                !values.End("message digest twice") || cms->messageDigest.len != kSha256Size) {
                return attrs.Fail("message digest other than 32 bytes");
            }
            haveDigest = true;
        }
    }
    // Absence does not show inside the loop, so it is tested after it.
    if (!haveType) return attrs.Fail("no content type attribute");
    if (!haveDigest) return attrs.Fail("no message digest attribute");
    return true;
}

// Reads one signer and moves infos past it, so that the caller can check that no second one
// follows.
bool SignerInfo(Reader& infos, UpdateCms* cms, std::string* why)
{
    Reader si(nullptr, nullptr, why);
    int version = 0;
    if (!infos.Enter(kSequence, &si, "signer info unreadable") || !si.Int(&version, "signer info version unreadable")) {
        return false;
    }
    // The version decides how the signer is named: 1 by issuer and serial number, 3 by key
    // identifier. The issuer is kept with its tag, the serial number without.
    if (version == 1) {
        Reader ias(nullptr, nullptr, why);
        if (!si.Enter(kSequence, &ias, "signer's issuer and serial number unreadable") ||
            !ias.Whole(kSequence, &cms->issuer, "signer's issuer unreadable") ||
            !ias.Content(MBEDTLS_ASN1_INTEGER, &cms->serial, "signer's serial number unreadable") ||
            !ias.End("signer's issuer and serial number unreadable")) {
            return false;
        }
    } else if (version == 3) {
        cms->byKeyId = true;
        // The key identifier is a primitive [0], tag 0x80, hence no kConstructed here, unlike the
        // signed attributes below.
        if (!si.Content(kContext | 0, &cms->keyId, "signer's key identifier unreadable")) return false;
    } else {
        return si.Fail("signer info version neither 1 nor 3");
    }
    if (!Sha256Algorithm(si, "signer's digest algorithm other than SHA-256")) return false;
    // CMS lets signed attributes be absent; they are required here because the message digest is
    // taken from them.
    if (!si.Peek(kContext | kConstructed | 0)) return si.Fail("no signed attributes");
    Reader attrs(nullptr, nullptr, why);
    // Remembered before Enter, so that the span covers tag and length too: with the header A0 4B
    // the content is 75 bytes and the span 77.
    const unsigned char* attrStart = si.Pos();
    if (!si.Enter(kContext | kConstructed | 0, &attrs, "signed attributes unreadable")) return false;
    cms->signedAttrs = UpdateCmsSpan{attrStart, static_cast<size_t>(si.Pos() - attrStart)};
    if (!SignedAttributes(attrs, cms, why)) return false;

    mbedtls_asn1_buf alg {}, params {};
    const char* badAlg = "signature algorithm other than RSA, RSASSA-PSS or ECDSA with SHA-256";
    // The parameters are handed back because the algorithms differ: plain RSA takes none or NULL,
    // RSASSA-PSS needs its own, and ECDSA takes none, so a NULL there is refused.
    if (!si.Algorithm(&alg, badAlg, &params)) return false;
    bool noParams = params.tag == 0 || (params.tag == MBEDTLS_ASN1_NULL && params.len == 0);
    // kRsaEncryption names no hash; the digest algorithm checked above has already settled on
    // SHA-256.
    if ((Is(alg, kRsaEncryption) || Is(alg, kSha256WithRsa)) && noParams) {
        cms->sigAlg = UpdateCmsSigAlg::RsaPkcs1;
    } else if (Is(alg, kRsaPss)) {
        cms->sigAlg = UpdateCmsSigAlg::RsaPss;
        if (!PssParams(params, &cms->pssSaltLen, why)) return false;
    } else if (Is(alg, kEcdsaSha256) && params.tag == 0) {
        cms->sigAlg = UpdateCmsSigAlg::Ecdsa;
    } else {
        return si.Fail(badAlg);
    }
    if (!si.Content(MBEDTLS_ASN1_OCTET_STRING, &cms->signature, "signature value unreadable")) return false;
    // The signature does not cover unsigned attributes, so they are stepped over and nothing is
    // taken from them.
    if (si.Peek(kContext | kConstructed | 1)) {
        Reader unsignedAttrs(nullptr, nullptr, why);
        if (!si.Enter(kContext | kConstructed | 1, &unsignedAttrs, "unsigned attributes unreadable")) return false;
    }
    return si.End("bytes after the signer info");
}

} // namespace

// Looks at the first tags alone, so true does not promise that UPDATE_ParseCms succeeds. A
// sequence whose length runs past size gives false. The test of len > 0 comes before *p is read,
// as an empty sequence has no first byte.
bool UPDATE_LooksLikeCms(const unsigned char* data, size_t size)
{
    unsigned char* p = const_cast<unsigned char*>(data);
    size_t len = 0;
    return size > 0 && mbedtls_asn1_get_tag(&p, data + size, &len, kSequence) == 0 && len > 0 &&
           *p == MBEDTLS_ASN1_OID;
}

// The spans in *cms point into data, which must stay alive and unchanged while they are used.
// After false, *cms may be partly filled and must not be used.
bool UPDATE_ParseCms(const unsigned char* data, size_t size, UpdateCms* cms, std::string* why)
{
    *cms = UpdateCms();
    // Needed because Fail keeps a text already there: a leftover from an earlier call would hide
    // the new fault.
    why->clear();
    Reader file(data, data + size, why);
    Reader ci(nullptr, nullptr, why), wrap(nullptr, nullptr, why), sd(nullptr, nullptr, why);
    mbedtls_asn1_buf type {};
    // The outer sequence must fill the file exactly, so bytes appended to the signature are
    // refused.
    if (!file.Enter(kSequence, &ci, "no DER SEQUENCE") || !file.End("bytes after the signature")) return false;
    if (!ci.Oid(&type, "content type unreadable")) return false;
    if (!Is(type, kSignedData)) return ci.Fail("content type other than signed data");
    if (!ci.Enter(kContext | kConstructed | 0, &wrap, "signed data unreadable") || !ci.End("bytes after the content")) {
        return false;
    }
    if (!wrap.Enter(kSequence, &sd, "signed data unreadable") || !wrap.End("bytes after the signed data")) return false;

    int version = 0;
    if (!sd.Int(&version, "signed data version unreadable")) return false;
    // Either version passes, whichever way the signer is named further on.
    if (version != 1 && version != 3) return sd.Fail("signed data version neither 1 nor 3");
    Reader algs(nullptr, nullptr, why);
    if (!sd.Enter(kSet, &algs, "digest algorithms unreadable")) return false;
    // Other digest algorithms may stand beside SHA-256, with any parameters; the one the signer
    // used is checked in SignerInfo.
    bool sha256 = false;
    for (size_t n = 0; !algs.AtEnd(); ++n) {
        mbedtls_asn1_buf oid {}, params {};
        if (n == kMaxAlgorithms || !algs.Algorithm(&oid, "digest algorithms unreadable", &params)) {
            return algs.Fail("digest algorithms unreadable");
        }
        sha256 = sha256 || Is(oid, kSha256);
    }
    if (!sha256) return sd.Fail("digest algorithms without SHA-256");

    Reader encap(nullptr, nullptr, why);
    mbedtls_asn1_buf contentType {};
    if (!sd.Enter(kSequence, &encap, "encapsulated content unreadable") ||
        !encap.Oid(&contentType, "encapsulated content unreadable")) {
        return false;
    }
    if (!Is(contentType, kData)) return encap.Fail("encapsulated content other than data");
    // A detached signature has nothing after the content type, so a content carried inside shows
    // up here as leftover bytes.
    if (!encap.End("content inside the signature (not detached)")) return false;

    // Certificates are optional. They are kept in the order they lie, tag included, and just their
    // outer SEQUENCE is checked here; a ninth is refused.
    if (sd.Peek(kContext | kConstructed | 0)) {
        Reader certs(nullptr, nullptr, why);
        if (!sd.Enter(kContext | kConstructed | 0, &certs, "certificates unreadable")) return false;
        while (!certs.AtEnd()) {
            if (cms->certs.size() == UPDATE_CMS_MAX_CERTS) return certs.Fail("too many certificates");
            UpdateCmsSpan cert;
            if (!certs.Whole(kSequence, &cert, "certificate other than X.509")) return false;
            cms->certs.push_back(cert);
        }
    }
    // CRLs carried in the signature: the store's own are the ones that count.
    if (sd.Peek(kContext | kConstructed | 1)) {
        Reader crls(nullptr, nullptr, why);
        if (!sd.Enter(kContext | kConstructed | 1, &crls, "CRLs unreadable")) return false;
    }
    Reader infos(nullptr, nullptr, why);
    if (!sd.Enter(kSet, &infos, "signer infos unreadable")) return false;
    // Tested first so that an empty set is reported as a missing signer and not as an unreadable
    // one.
    if (infos.AtEnd()) return infos.Fail("no signer");
    if (!SignerInfo(infos, cms, why)) return false;
    // SignerInfo has consumed the first signer, so anything left in the set is refused.
    if (!infos.End("more than one signer")) return false;
    return sd.End("bytes after the signer infos");
}
