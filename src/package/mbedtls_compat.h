// The few reads of mbedTLS objects that have no accessor in the 2.28
// series; in 3.x those fields are private and accessors exist. Everything
// else of the package layer uses only functions and public fields of both.
#pragma once
#include <mbedtls/ecp.h>
#include <mbedtls/pk.h>
#include <mbedtls/version.h>
#include <mbedtls/x509_crt.h>

inline mbedtls_ecp_group_id UPDATE_PkEcGroup(const mbedtls_pk_context& key)
{
#if MBEDTLS_VERSION_NUMBER >= 0x03060000
    return mbedtls_ecp_keypair_get_group_id(mbedtls_pk_ec(key));
#elif MBEDTLS_VERSION_NUMBER >= 0x03000000
    return mbedtls_pk_ec(key)->MBEDTLS_PRIVATE(grp).id;
#else
    return mbedtls_pk_ec(key)->grp.id;
#endif
}

// Whether the certificate carries the extension (MBEDTLS_X509_EXT_...):
// mbedTLS's usage checks pass a certificate that has none.
inline bool UPDATE_CrtHasExt(const mbedtls_x509_crt& crt, int extType)
{
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
    return mbedtls_x509_crt_has_ext_type(&crt, extType) != 0;
#else
    return (crt.ext_types & extType) != 0;
#endif
}
