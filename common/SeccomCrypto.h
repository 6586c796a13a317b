// SeccomCrypto: the cryptographic operations of the secured channel on OpenSSL 3 (EVP):
// the fixed Diffie-Hellman group and key agreement, DSA signing and verification of the
// 20-byte challenge, DSA key generation, the key files, the channel cipher, random bytes
// and the process-wide session counter.
//
// Every operation that can fail returns false and leaves its seccom error code (see
// SeccomSession.h) in the calling thread's last error; nothing here throws.
//
// Thread-safety: all functions may be called from any thread. The group parameters and
// the cipher are built once, on first use, under the C++ static-initialisation guarantee;
// the session counter is atomic.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/SeccomSession.h"

namespace KorvaneCommon::SeccomCrypto {

// The 138-byte DER encoding (PKCS #3 DHParameter) of the group the agents use.
const std::vector<uint8_t>& DhGroupDer();

// A fresh key pair on the group.
bool GenerateDhKey(EvpPkeyPtr& key);
// The public value of a key pair as unpadded big-endian bytes.
bool DhPublicValue(EVP_PKEY* key, std::vector<uint8_t>& value);
// The shared secret with the peer's public value, unpadded big-endian.
bool DeriveSecret(EVP_PKEY* ownKey, const uint8_t* peerValue, size_t peerLength,
                  std::vector<uint8_t>& secret);

// Signs the 20 challenge bytes, used directly as the digest; DER signature.
bool Sign(EVP_PKEY* privateKey, const uint8_t* challenge, std::vector<uint8_t>& signature);
// False with error 2 when the signature does not verify, error 1 when it cannot be checked.
bool Verify(EVP_PKEY* publicKey, const uint8_t* challenge, const uint8_t* signature, size_t length);

// A new 1024-bit DSA key pair (fresh domain parameters, 160-bit subgroup).
bool GenerateDsaKey(EvpPkeyPtr& key);
// The traditional DSA private-key encoding (version, p, q, g, public, private).
bool EncodePrivateKey(EVP_PKEY* key, std::vector<uint8_t>& der);
// The DSA public-key encoding with its domain parameters (public, p, q, g).
bool EncodePublicKey(EVP_PKEY* key, std::vector<uint8_t>& der);

// Key files are written in two steps so that a pair appears complete or not at all:
// StageKeyFile writes the 32-bit big-endian length and the DER bytes beside the final name,
// CommitKeyPair renames both staged files into place, DiscardKeyFile removes a staged one.
// When the second rename fails, the first is undone (the previous private key, or none, is
// back), so the files on disk always form one pair. Error 5 when a file cannot be opened,
// written or renamed.
bool StageKeyFile(const std::string& path, const std::vector<uint8_t>& der, mode_t mode);
bool CommitKeyPair(const std::string& privatePath, const std::string& publicPath);
void DiscardKeyFile(const std::string& path);
// Reads and decodes a key file: error 5 (cannot open), 11 (length above 1024), 1 (short
// file or undecodable key).
bool LoadPrivateKey(const std::string& path, EvpPkeyPtr& key);
bool LoadPublicKey(const std::string& path, EvpPkeyPtr& key);

// A cipher context keyed with the first 32 bytes of the shared secret and the fixed IV,
// ready for both directions; null when the secret is shorter than a key.
EvpCipherCtxPtr NewChannelCipher(const std::vector<uint8_t>& sharedSecret);
// Fetches the channel cipher once, so that later sessions find it ready.
bool RegisterChannelCipher();

bool RandomBytes(uint8_t* out, int32_t length);

// Seeds the session counter from 48 random bytes (seeding the generator by hand with them
// when it reports failure).
void SeedSessionCounter();
// Increments the counter and returns its new value.
uint32_t NextSessionCounter();
// True when the random generator had to be seeded by hand.
bool HandSeeded();

}  // namespace KorvaneCommon::SeccomCrypto
