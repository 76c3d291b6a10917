// The OpenSSL functions the program calls itself (password hashing, the
// speed test's TLS buffers), passed on to the libraries opened at their first
// use. libcurl opens the same libraries for its own TLS.
#include "engine/General.OnDemand.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

using flowtally::CryptoLibrary;
using flowtally::SslLibrary;

extern "C" {

const EVP_MD *EVP_sha256()
{
    FLOWTALLY_ON_DEMAND(CryptoLibrary(), EVP_sha256);
    return Real();
}

int PKCS5_PBKDF2_HMAC(const char *Pass, int PassLength, const unsigned char *Salt, int SaltLength, int Iterations,
                      const EVP_MD *Digest, int KeyLength, unsigned char *Out)
{
    FLOWTALLY_ON_DEMAND(CryptoLibrary(), PKCS5_PBKDF2_HMAC);
    return Real(Pass, PassLength, Salt, SaltLength, Iterations, Digest, KeyLength, Out);
}

int RAND_bytes(unsigned char *Buffer, int Count)
{
    FLOWTALLY_ON_DEMAND(CryptoLibrary(), RAND_bytes);
    return Real(Buffer, Count);
}

int CRYPTO_memcmp(const void *A, const void *B, size_t Length)
{
    FLOWTALLY_ON_DEMAND(CryptoLibrary(), CRYPTO_memcmp);
    return Real(A, B, Length);
}

void SSL_CTX_set_default_read_buffer_len(SSL_CTX *Context, size_t Length)
{
    FLOWTALLY_ON_DEMAND(SslLibrary(), SSL_CTX_set_default_read_buffer_len);
    Real(Context, Length);
}

void SSL_set_read_ahead(SSL *Connection, int Yes)
{
    FLOWTALLY_ON_DEMAND(SslLibrary(), SSL_set_read_ahead);
    Real(Connection, Yes);
}

} // extern "C"
