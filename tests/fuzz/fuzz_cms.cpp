// The CMS reader on arbitrary bytes (a signature file comes with the
// package from the server): whatever it accepts lies inside the input and
// has the shape the trust store relies on, and the certificates it hands
// on go through mbedTLS's parser as the store does.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <mbedtls/x509_crt.h>

#include "package/cms.h"

namespace {

void Check(bool ok)
{
    if (!ok) abort();
}

bool Inside(const UpdateCmsSpan& s, const uint8_t* data, size_t size)
{
    return s.len == 0 || (s.p >= data && s.len <= size && s.p + s.len <= data + size);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    UpdateCms cms;
    std::string why;
    bool ok = UPDATE_ParseCms(data, size, &cms, &why);
    Check(ok != !why.empty());
    if (!ok) return 0;
    Check(UPDATE_LooksLikeCms(data, size));
    Check(cms.certs.size() <= UPDATE_CMS_MAX_CERTS);
    Check(cms.messageDigest.len == 32 && Inside(cms.messageDigest, data, size));
    Check(cms.signedAttrs.len > 0 && cms.signedAttrs.p[0] == 0xA0 && Inside(cms.signedAttrs, data, size));
    Check(Inside(cms.signature, data, size) && Inside(cms.issuer, data, size) && Inside(cms.serial, data, size) &&
          Inside(cms.keyId, data, size));
    for (const UpdateCmsSpan& c : cms.certs) {
        Check(Inside(c, data, size) && c.p[0] == 0x30);
        mbedtls_x509_crt crt;
        mbedtls_x509_crt_init(&crt);
        (void)mbedtls_x509_crt_parse_der(&crt, c.p, c.len);
        mbedtls_x509_crt_free(&crt);
    }
    return 0;
}
