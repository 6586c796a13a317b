/*
 * Supplies the secured channel's cryptography through OpenSSL. It covers Diffie-Hellman key
 * agreement over one fixed group, DSA challenge signing and verification, DSA key generation and
 * key files, the ChaCha20 channel cipher, random bytes and a session counter. The group is decoded
 * from the embedded DER once, on first use, and is shared by GenerateDhKey and DeriveSecret. Every
 * failure returns false after Fail records a Seccom error code. A key file holds a 4-byte
 * big-endian length followed by DER. StageKeyFile writes new files beside their target with ".new"
 * appended; CommitKeyPair renames them into place, and DiscardKeyFile removes them.
 */
#include "common/SeccomCrypto.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/dsa.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "common/SystemCalls.h"

namespace KorvaneCommon::SeccomCrypto {

namespace {

// The agents fix this group, so it stays as it is. Its modulus is not prime, which makes it
// weaker than its 1024 bits suggest; a parameter check would reject it, so none is ever run.
const uint8_t kDhGroupDer[] = {
    0x30, 0x81, 0x87, 0x02, 0x81, 0x81, 0x00, 0xfa, 0xa2, 0x02, 0xdf, 0x9c, 0x06, 0x73, 0x0e, 0x9b,
    0xa8, 0x80, 0xf1, 0x24, 0xc9, 0xd4, 0x4e, 0xdf, 0xfb, 0x6b, 0x78, 0x9e, 0xda, 0x40, 0x0b, 0x63,
    0x9a, 0xc9, 0xbf, 0x08, 0x2c, 0x3e, 0x45, 0x02, 0xce, 0x4d, 0xe0, 0xef, 0xb4, 0x55, 0x88, 0x2d,
    0xf7, 0x1f, 0x21, 0x71, 0x93, 0x96, 0x7e, 0x28, 0xf4, 0x20, 0x2e, 0x60, 0x25, 0xb3, 0xd3, 0x99,
    0x52, 0x51, 0xec, 0x85, 0x91, 0x08, 0xdf, 0xd5, 0x9d, 0xf7, 0x22, 0x88, 0x74, 0x3c, 0x18, 0x51,
    0x2b, 0x1f, 0xef, 0x2e, 0x1e, 0xf1, 0xa4, 0x7e, 0xcc, 0xdc, 0x06, 0xd7, 0x1b, 0x40, 0x9b, 0xc1,
    0xc6, 0x53, 0xc7, 0x7e, 0x5c, 0xbc, 0x98, 0xc4, 0x4a, 0xad, 0x7c, 0xd1, 0x06, 0x90, 0x8c, 0xca,
    0xb5, 0x4f, 0xce, 0xfe, 0x08, 0x00, 0x21, 0x6b, 0x88, 0xaf, 0x08, 0xeb, 0xf2, 0x01, 0x77, 0x4e,
    0x1f, 0xa5, 0x95, 0xb4, 0xbd, 0x7c, 0x41, 0x02, 0x01, 0x02,
};

// The channel's fixed initialisation vector: eight ASCII digits, the 64-bit ChaCha20 nonce.
// OpenSSL takes a 16-byte IV: a 64-bit block counter (0) followed by the nonce.
const char kChannelNonce[] = "58209749";
// NewChannelCipher keys ChaCha20 with the first 32 bytes of the shared secret and refuses a
// shorter secret.
constexpr size_t kChannelKeyLength = 32;

struct BnFree {
    void operator()(BIGNUM* bn) const { BN_free(bn); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

// The group as a parameters-only key and its p and g, decoded once from the DER above.
struct DhGroup {
    EvpPkeyPtr params;
    BnPtr p;
    BnPtr g;

    // A decoding failure leaves params null and ok() false; every user of the group checks ok()
    // before touching it.
    DhGroup() {
        EVP_PKEY* key = nullptr;
        OSSL_DECODER_CTX* dctx = OSSL_DECODER_CTX_new_for_pkey(&key, "DER", "type-specific", "DH",
                                                               EVP_PKEY_KEY_PARAMETERS, nullptr, nullptr);
        const unsigned char* data = kDhGroupDer;
        size_t length = sizeof kDhGroupDer;
        // The decoder fills key only on success; params takes ownership of it.
        if (dctx != nullptr && OSSL_DECODER_from_data(dctx, &data, &length) == 1) params.reset(key);
        OSSL_DECODER_CTX_free(dctx);
        if (!params) return;
        BIGNUM* bp = nullptr;
        BIGNUM* bg = nullptr;
        // p and g are kept as separate BIGNUMs because DeriveSecret rebuilds the peer's key from
        // raw parameters.
        EVP_PKEY_get_bn_param(params.get(), OSSL_PKEY_PARAM_FFC_P, &bp);
        EVP_PKEY_get_bn_param(params.get(), OSSL_PKEY_PARAM_FFC_G, &bg);
        p.reset(bp);
        g.reset(bg);
    }
    bool ok() const { return params && p && g; }
};

const DhGroup& Group() {
    // A function-local static is initialised once, even with concurrent first calls; a failed
    // decode is not retried.
    static const DhGroup group;
    return group;
}

const EVP_CIPHER* ChannelCipher() {
    // Fetched once and never freed. If no provider offers ChaCha20 it stays null, NewChannelCipher
    // answers null and RegisterChannelCipher fails.
    static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr);
    return cipher;
}

// Always false, so callers can write return Fail(code) or condition || Fail(code).
bool Fail(int32_t code) {
    SetSeccomError(code);
    return false;
}

// Atomic, so NextSessionCounter may run on several threads at once.
std::atomic<uint32_t> g_sessionCounter{0};
std::atomic<bool> g_handSeeded{false};

// Writes all bytes; false with errno set when the file refuses them.
bool WriteAll(int fd, const uint8_t* data, size_t length) {
    while (length > 0) {
        const ssize_t n = Sys().write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes also counts as failure, so the loop cannot spin.
        if (n <= 0) return false;
        data += n;
        length -= size_t(n);
    }
    return true;
}

bool ReadAll(int fd, uint8_t* data, size_t length) {
    while (length > 0) {
        const ssize_t n = Sys().read(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        // End of file before length bytes gives false, so a truncated key file is refused.
        if (n <= 0) return false;
        data += n;
        length -= size_t(n);
    }
    return true;
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor() {
        // Closes only if Close has not already done so; Close leaves m_fd at -1.
        if (m_fd >= 0) Sys().close(m_fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return m_fd; }
    // Closes now, reporting whether the last buffered write reached the file.
    bool Close() {
        const int fd = m_fd;
        m_fd = -1;
        // Lets StageKeyFile see an error that is reported only by close.
        return Sys().close(fd) == 0;
    }

private:
    int m_fd;
};

// The DER bytes of a key file, or false with error 5, 11 or 1.
bool ReadKeyFile(const std::string& path, std::vector<uint8_t>& der) {
    // An empty path or a failed open is a key-file error, a short read is a crypto error, and an
    // oversized length is a key-file-length error.
    if (path.empty()) return Fail(SeccomErrorKeyFile);
    FileDescriptor file(Sys().open(path.c_str(), O_RDONLY | O_CLOEXEC, 0));
    if (file.get() < 0) return Fail(SeccomErrorKeyFile);
    uint8_t header[4];
    if (!ReadAll(file.get(), header, sizeof header)) return Fail(SeccomErrorCrypto);
    const uint32_t length = GetBigEndian32(header);
    // The announced length is bounded before der.resize allocates for it.
    if (length > SeccomMaxKeyFileLength) return Fail(SeccomErrorKeyFileLength);
    der.resize(length);
    if (!ReadAll(file.get(), der.data(), length)) return Fail(SeccomErrorCrypto);
    return true;
}

}  // namespace

const std::vector<uint8_t>& DhGroupDer() {
    // A copy of the group bytes, built once, for callers that send the group to a peer.
    static const std::vector<uint8_t> der(std::begin(kDhGroupDer), std::end(kDhGroupDer));
    return der;
}

bool GenerateDhKey(EvpPkeyPtr& key) {
    const DhGroup& group = Group();
    if (!group.ok()) return Fail(SeccomErrorCrypto);
    // A context made from the parameters-only key makes the new key use the fixed group.
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, group.params.get(), nullptr));
    EVP_PKEY* generated = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &generated) != 1)
        return Fail(SeccomErrorCrypto);
    key.reset(generated);
    return true;
}

bool DhPublicValue(EVP_PKEY* key, std::vector<uint8_t>& value) {
    BIGNUM* pub = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PUB_KEY, &pub) != 1) return Fail(SeccomErrorCrypto);
    BnPtr owned(pub);
    // BN_num_bytes gives the minimal big-endian length, without leading zero bytes, so the value
    // can be shorter than the modulus.
    value.resize(size_t(BN_num_bytes(pub)));
    BN_bn2bin(pub, value.data());
    return true;
}

bool DeriveSecret(EVP_PKEY* ownKey, const uint8_t* peerValue, size_t peerLength,
                  std::vector<uint8_t>& secret) {
    const DhGroup& group = Group();
    // An empty peer value is refused before BN_bin2bn sees it.
    if (!group.ok() || peerLength == 0) return Fail(SeccomErrorCrypto);
    // The peer value is read as a big-endian number and then joined with this side's p and g, so
    // derivation uses the fixed group whatever the peer sent.
    BnPtr pub(BN_bin2bn(peerValue, int(peerLength), nullptr));
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM* params = nullptr;
    if (pub && bld && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_P, group.p.get()) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_G, group.g.get()) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PUB_KEY, pub.get()))
        params = OSSL_PARAM_BLD_to_param(bld);
    // The builder is freed whether or not params were built; params is freed once the peer key
    // exists.
    OSSL_PARAM_BLD_free(bld);
    if (params == nullptr) return Fail(SeccomErrorCrypto);

    EVP_PKEY* peerRaw = nullptr;
    EvpPkeyCtxPtr fromData(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
    const bool built = fromData && EVP_PKEY_fromdata_init(fromData.get()) == 1 &&
                       EVP_PKEY_fromdata(fromData.get(), &peerRaw, EVP_PKEY_PUBLIC_KEY, params) == 1;
    OSSL_PARAM_free(params);
    EvpPkeyPtr peer(peerRaw);
    if (!built) return Fail(SeccomErrorCrypto);

    // The peer's value is range-checked (1 < y < p - 1) before use, so 0, 1 and p - 1 are refused.
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, ownKey, nullptr));
    size_t length = 0;
    // A pad setting of 0 gives the secret without leading zero bytes, so its length can vary
    // between sessions. Both sides must derive it the same way.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_dh_pad(ctx.get(), 0) != 1 ||
        EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
        EVP_PKEY_derive(ctx.get(), nullptr, &length) != 1)
        return Fail(SeccomErrorCrypto);
    // The first derive call, with no buffer, only gives the largest length; the second gives the
    // real one, trimmed below.
    secret.resize(length);
    if (EVP_PKEY_derive(ctx.get(), secret.data(), &length) != 1) {
        // A partly written secret is wiped before failing.
        OPENSSL_cleanse(secret.data(), secret.size());
        return Fail(SeccomErrorCrypto);
    }
    secret.resize(length);
    return true;
}

bool Sign(EVP_PKEY* privateKey, const uint8_t* challenge, std::vector<uint8_t>& signature) {
    if (privateKey == nullptr) return Fail(SeccomErrorCrypto);
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, privateKey, nullptr));
    size_t length = 0;
    // Signs exactly SeccomChallengeSize bytes, so challenge must point at that many. The same
    // two-call pattern as DeriveSecret finds the signature length first.
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_sign(ctx.get(), nullptr, &length, challenge, SeccomChallengeSize) != 1)
        return Fail(SeccomErrorCrypto);
    signature.resize(length);
    if (EVP_PKEY_sign(ctx.get(), signature.data(), &length, challenge, SeccomChallengeSize) != 1)
        return Fail(SeccomErrorCrypto);
    signature.resize(length);
    return true;
}

bool Verify(EVP_PKEY* publicKey, const uint8_t* challenge, const uint8_t* signature, size_t length) {
    if (publicKey == nullptr) return Fail(SeccomErrorCrypto);
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, publicKey, nullptr));
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) return Fail(SeccomErrorCrypto);
    // Anything but a positive answer is a failed proof: a malformed signature proves nothing.
    if (EVP_PKEY_verify(ctx.get(), signature, length, challenge, SeccomChallengeSize) != 1)
        return Fail(SeccomErrorAuthentication);
    return true;
}

bool GenerateDsaKey(EvpPkeyPtr& key) {
    EvpPkeyCtxPtr paramCtx(EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr));
    EVP_PKEY* paramsRaw = nullptr;
    // Fresh 1024-bit parameters with a 160-bit q are generated on every call, so each key pair has
    // its own p, q and g.
    if (!paramCtx || EVP_PKEY_paramgen_init(paramCtx.get()) != 1 ||
        EVP_PKEY_CTX_set_dsa_paramgen_bits(paramCtx.get(), 1024) != 1 ||
        EVP_PKEY_CTX_set_dsa_paramgen_q_bits(paramCtx.get(), 160) != 1 ||
        EVP_PKEY_paramgen(paramCtx.get(), &paramsRaw) != 1)
        return Fail(SeccomErrorCrypto);
    EvpPkeyPtr params(paramsRaw);
    EvpPkeyCtxPtr keyCtx(EVP_PKEY_CTX_new_from_pkey(nullptr, params.get(), nullptr));
    EVP_PKEY* generated = nullptr;
    if (!keyCtx || EVP_PKEY_keygen_init(keyCtx.get()) != 1 || EVP_PKEY_keygen(keyCtx.get(), &generated) != 1)
        return Fail(SeccomErrorCrypto);
    key.reset(generated);
    return true;
}

namespace {
// Owns the buffer i2d allocated and frees it on every path. On success it is cleared first, since
// it may hold a private key.
bool TakeDer(int length, unsigned char* buffer, std::vector<uint8_t>& der) {
    if (length <= 0 || buffer == nullptr) {
        OPENSSL_free(buffer);
        return Fail(SeccomErrorCrypto);
    }
    der.assign(buffer, buffer + length);
    OPENSSL_clear_free(buffer, size_t(length));
    return true;
}
}  // namespace

bool EncodePrivateKey(EVP_PKEY* key, std::vector<uint8_t>& der) {
    unsigned char* buffer = nullptr;
    const int length = i2d_PrivateKey(key, &buffer);  // type-specific: the traditional encoding
    return TakeDer(length, buffer, der);
}

bool EncodePublicKey(EVP_PKEY* key, std::vector<uint8_t>& der) {
    unsigned char* buffer = nullptr;
    const int length = i2d_PublicKey(key, &buffer);  // DSA: the public value with p, q and g
    return TakeDer(length, buffer, der);
}

namespace {
std::string StagedName(const std::string& path) {
    return path + ".new";
}
}  // namespace

bool StageKeyFile(const std::string& path, const std::vector<uint8_t>& der, mode_t mode) {
    if (path.empty()) return Fail(SeccomErrorKeyFile);
    const std::string staged = StagedName(path);
    Sys().unlink(staged.c_str());  // a leftover of an interrupted run; its mode must not carry over
    // After the unlink above, O_EXCL makes the file new, so it is created with exactly mode.
    FileDescriptor file(Sys().open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (file.get() < 0) return Fail(SeccomErrorKeyFile);
    uint8_t header[4];
    PutBigEndian32(header, uint32_t(der.size()));
    const bool written = WriteAll(file.get(), header, sizeof header) &&
                         WriteAll(file.get(), der.data(), der.size()) && Sys().fsync(file.get()) == 0;
    // Close runs first, so it always runs. A staged file that failed in any step is removed rather
    // than left for a commit.
    if (!file.Close() || !written) {
        Sys().unlink(staged.c_str());
        return Fail(SeccomErrorKeyFile);
    }
    return true;
}

bool CommitKeyPair(const std::string& privatePath, const std::string& publicPath) {
    // The private key in place is kept aside until the public key is in place too.
    // Only a key file is set aside: anything else in its place refuses the new key.
    const std::string previous = privatePath + ".old";
    struct stat existing {};
    const bool hadPrevious = Sys().stat(privatePath.c_str(), &existing) == 0;
    // errno is consulted only when stat failed; any failure other than the path being absent
    // refuses.
    if (hadPrevious ? !S_ISREG(existing.st_mode) : errno != ENOENT) return Fail(SeccomErrorKeyFile);
    if (hadPrevious && Sys().rename(privatePath.c_str(), previous.c_str()) != 0)
        return Fail(SeccomErrorKeyFile);
    const auto restore = [&] {
        if (hadPrevious)
            Sys().rename(previous.c_str(), privatePath.c_str());
        else
            Sys().unlink(privatePath.c_str());
    };
    // The private key moves first. If either rename fails, restore puts the previous private key
    // back, or removes the new one when there was none, so no private key is left beside a public
    // key it does not match.
    if (Sys().rename(StagedName(privatePath).c_str(), privatePath.c_str()) != 0) {
        restore();
        return Fail(SeccomErrorKeyFile);
    }
    if (Sys().rename(StagedName(publicPath).c_str(), publicPath.c_str()) != 0) {
        restore();
        return Fail(SeccomErrorKeyFile);
    }
    // The previous private key is deleted only once both new files are in place.
    if (hadPrevious) Sys().unlink(previous.c_str());
    return true;
}

void DiscardKeyFile(const std::string& path) {
    // Removes only the staged file of this path; callers call it once for each key of the pair.
    Sys().unlink(StagedName(path).c_str());
}

bool LoadPrivateKey(const std::string& path, EvpPkeyPtr& key) {
    std::vector<uint8_t> der;
    if (!ReadKeyFile(path, der)) return false;
    const unsigned char* data = der.data();
    // Decodes with the DSA type in the traditional encoding that EncodePrivateKey writes.
    EVP_PKEY* decoded = d2i_PrivateKey(EVP_PKEY_DSA, nullptr, &data, long(der.size()));
    // The private key's bytes are wiped whether or not decoding succeeded.
    OPENSSL_cleanse(der.data(), der.size());
    if (decoded == nullptr) return Fail(SeccomErrorCrypto);
    key.reset(decoded);
    return true;
}

bool LoadPublicKey(const std::string& path, EvpPkeyPtr& key) {
    std::vector<uint8_t> der;
    if (!ReadKeyFile(path, der)) return false;
    const unsigned char* data = der.data();
    // Reads the same form that EncodePublicKey writes.
    EVP_PKEY* decoded = d2i_PublicKey(EVP_PKEY_DSA, nullptr, &data, long(der.size()));
    if (decoded == nullptr) return Fail(SeccomErrorCrypto);
    key.reset(decoded);
    return true;
}

EvpCipherCtxPtr NewChannelCipher(const std::vector<uint8_t>& sharedSecret) {
    const EVP_CIPHER* cipher = ChannelCipher();
    if (cipher == nullptr || sharedSecret.size() < kChannelKeyLength) return nullptr;
    uint8_t iv[16] = {};
    std::memcpy(iv + 8, kChannelNonce, 8);
    EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    // ChaCha20 is a stream cipher, so the one encrypting context also decrypts: applying the
    // keystream again restores the plain bytes. Only the first 32 bytes of the secret are used.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, sharedSecret.data(), iv) != 1) return nullptr;
    return ctx;
}

bool RegisterChannelCipher() {
    // True when the cipher is available, otherwise Fail's false with the error recorded.
    return ChannelCipher() != nullptr || Fail(SeccomErrorCrypto);
}

bool RandomBytes(uint8_t* out, int32_t length) {
    // RAND_bytes answers 1 only on success; anything else records a crypto error.
    return RAND_bytes(out, length) == 1 || Fail(SeccomErrorCrypto);
}

void SeedSessionCounter() {
    uint8_t seed[48] = {};
    // When the generator fails, the buffer is fed back with RAND_seed and HandSeeded reports the
    // fallback from then on.
    if (RAND_bytes(seed, sizeof seed) != 1) {
        RAND_seed(seed, sizeof seed);
        g_handSeeded = true;
    }
    // The counter starts from the buffer's first four bytes, read big-endian.
    g_sessionCounter = GetBigEndian32(seed);
}

uint32_t NextSessionCounter() {
    // fetch_add answers the previous value, so adding 1 gives the new one: a counter at 7 answers
    // 8. Relaxed order is enough, since only the values matter; the counter wraps modulo 2^32.
    return g_sessionCounter.fetch_add(1, std::memory_order_relaxed) + 1;
}

bool HandSeeded() {
    // True only after SeedSessionCounter had to fall back to RAND_seed.
    return g_handSeeded;
}

}  // namespace KorvaneCommon::SeccomCrypto
