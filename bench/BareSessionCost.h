// The bare OpenSSL cost of what a new secured session asks of the server: one DSA-1024
// signature, one DH-1024 key generation and one derivation, straight through EVP, in CPU
// seconds of the calling thread per session. Its inverse is the bound one server core
// could reach for new sessions; the benchmarks print their rates against it.
#pragma once

#include <openssl/evp.h>
#include <time.h>

#include <string>

#include "common/SeccomCrypto.h"

namespace KorvaneBench {

inline double ThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// One DSA signature plus one DH key generation and derivation, straight through EVP.
inline double BareCostSeconds(const std::string& privateKey, int rounds) {
    KorvaneCommon::EvpPkeyPtr dsa;
    KorvaneCommon::SeccomCrypto::LoadPrivateKey(privateKey, dsa);
    KorvaneCommon::EvpPkeyPtr peer;
    KorvaneCommon::SeccomCrypto::GenerateDhKey(peer);
    KorvaneCommon::EvpPkeyPtr paramsKey;
    KorvaneCommon::SeccomCrypto::GenerateDhKey(paramsKey);  // any key of the group serves as its parameters
    unsigned char digest[20] = {1, 2, 3};
    unsigned char signature[128];
    unsigned char secret[256];
    const double start = ThreadCpuSeconds();
    for (int i = 0; i < rounds; ++i) {
        EVP_PKEY_CTX* sign = EVP_PKEY_CTX_new_from_pkey(nullptr, dsa.get(), nullptr);
        size_t signatureLength = sizeof signature;
        EVP_PKEY_sign_init(sign);
        EVP_PKEY_sign(sign, signature, &signatureLength, digest, sizeof digest);
        EVP_PKEY_CTX_free(sign);

        EVP_PKEY_CTX* gen = EVP_PKEY_CTX_new_from_pkey(nullptr, paramsKey.get(), nullptr);
        EVP_PKEY* own = nullptr;
        EVP_PKEY_keygen_init(gen);
        EVP_PKEY_keygen(gen, &own);
        EVP_PKEY_CTX_free(gen);

        EVP_PKEY_CTX* derive = EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr);
        size_t secretLength = sizeof secret;
        EVP_PKEY_derive_init(derive);
        EVP_PKEY_derive_set_peer_ex(derive, peer.get(), 0);
        EVP_PKEY_derive(derive, secret, &secretLength);
        EVP_PKEY_CTX_free(derive);
        EVP_PKEY_free(own);
    }
    return (ThreadCpuSeconds() - start) / rounds;
}

}  // namespace KorvaneBench
