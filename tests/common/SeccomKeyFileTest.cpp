/*
 * Tests how key pairs are written to disk and how those files are loaded back by the server and
 * client session objects. InstallKeys is checked for file mode, for the DER layout of both files
 * and for leaving no stray file when an open or a rename fails. Initialize is then fed bad key
 * files and parameter pairs, and its error codes and derived timing values are compared with
 * tables. The helpers turn a key file into its length field and DER body, and the body into
 * decimal integers, so the two files of a pair can be matched field by field.
 */
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/asn1t.h>
#include <sys/stat.h>

#include <cstring>

#include "common/CClientSession.h"
#include "common/CSecuredSocket.h"
#include "common/CServerSessionManager.h"
#include "common/Exceptions.h"
#include "common/SocketExceptions.h"
#include "tests/support/ExpectThrow.h"
#include "tests/support/FaultInjection.h"
#include "tests/support/SeccomKeys.h"
#include "tests/support/TempDir.h"

using namespace KorvaneCommon;
using KorvaneTest::TempDir;

namespace {

// Returns the value of the first detail with this key, or the marker "<absent>" so a test can tell
// a missing detail from an empty one.
std::string Detail(const CException& e, const std::string& name) {
    for (const auto& [key, value] : e.details())
        if (key == name) return value;
    return "<absent>";
}

// The integers of a DER SEQUENCE, as decimal texts; empty when it is no such sequence.
std::vector<std::string> SequenceOfIntegers(const std::string& der) {
    std::vector<std::string> values;
    // d2i_ASN1_SEQUENCE_ANY moves p forward as it reads, so it gets a copy rather than the
    // string's own pointer.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    ASN1_SEQUENCE_ANY* seq = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, long(der.size()));
    // Input that does not parse as a sequence gives an empty result, which fails the size checks
    // of the caller.
    if (seq == nullptr) return values;
    for (int i = 0; i < sk_ASN1_TYPE_num(seq); ++i) {
        const ASN1_TYPE* item = sk_ASN1_TYPE_value(seq, i);
        // A non-integer element still takes its slot, so positions keep matching the key layout
        // that the caller indexes.
        if (item->type != V_ASN1_INTEGER) {
            values.push_back("<not an integer>");
            continue;
        }
        BIGNUM* bn = ASN1_INTEGER_to_BN(item->value.integer, nullptr);
        char* text = BN_bn2dec(bn);
        values.emplace_back(text);
        OPENSSL_free(text);
        BN_free(bn);
    }
    // Frees the sequence and every element in it; the decimal texts were copied into values before
    // that.
    sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
    return values;
}

// The DER part of a key file after checking that its length field matches.
std::string DerOf(const std::string& file) {
    // The file must hold at least the 4-byte length field; a shorter file fails the test and
    // yields an empty DER part.
    EXPECT_GE(file.size(), 4u);
    if (file.size() < 4) return {};
    const auto* b = reinterpret_cast<const unsigned char*>(file.data());
    // Big-endian: bytes 00 00 02 01 give 2·256 + 1 = 513, and a file of 517 bytes then passes the
    // check below.
    const uint32_t length = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    EXPECT_EQ(length, file.size() - 4);
    return file.substr(4);
}

TEST(SeccomKeyFiles, InstallKeysWritesBothEncodingsWithAPrivateMode) {
    TempDir dir;
    CSecuredSocket::InstallKeys(dir / "privatekey", dir / "publickey");

    struct stat st {};
    ASSERT_EQ(::stat((dir / "privatekey").c_str(), &st), 0);
    // Only the owner may read or write the private key: 0600 after masking off the file-type bits.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // InstallKeys writes to a ".new" file first; none may be left once it returns.
    EXPECT_FALSE(KorvaneTest::FileExists(dir / "privatekey.new"));

    // Private: version 0, p, q, g, public, private. Public: public, p, q, g of the same key.
    const auto priv = SequenceOfIntegers(DerOf(KorvaneTest::ReadFile(dir / "privatekey")));
    const auto pub = SequenceOfIntegers(DerOf(KorvaneTest::ReadFile(dir / "publickey")));
    ASSERT_EQ(priv.size(), 6u);
    ASSERT_EQ(pub.size(), 4u);
    EXPECT_EQ(priv[0], "0");
    // Public field 0 is the public value, which is field 4 of the private file; fields 1 to 3 are
    // p, q and g in both files.
    EXPECT_EQ(pub[0], priv[4]);
    EXPECT_EQ(pub[1], priv[1]);
    EXPECT_EQ(pub[2], priv[2]);
    EXPECT_EQ(pub[3], priv[3]);
    BIGNUM* p = nullptr;
    BN_dec2bn(&p, priv[1].c_str());
    // The prime p of the generated key must be exactly 1024 bits long.
    EXPECT_EQ(BN_num_bits(p), 1024);
    BN_free(p);

    // The pair works: a server on the new private key is accepted by a client on the new public key.
    CServerSessionManager server;
    // Loading each half through the real session classes shows that the files are usable, not just
    // well formed.
    EXPECT_NO_THROW(server.Initialize(dir / "privatekey", 5, 0, 0));
    CClientSession client;
    EXPECT_NO_THROW(client.Initialize(dir / "publickey", 5));
}

TEST(SeccomKeyFiles, InstallKeysFailureLeavesNoFile) {
    TempDir dir;
    const std::string missing = dir / "no-such-dir";
    struct Case {
        const char* name;
        std::string privatePath;
        std::string publicPath;
    } cases[] = {
        {"unwritable directory", missing + "/privatekey", missing + "/publickey"},
        {"public file unwritable", dir / "privatekey", missing + "/publickey"},
        {"private file unwritable", missing + "/privatekey", dir / "publickey"},
        {"missing path", "", dir / "publickey"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The details are checked only when ExpectThrow hands back an exception of the expected
        // type with this message and code 0.
        if (const auto e = KorvaneTest::ExpectThrow<CFileOpenException>(
                [&] { CSecuredSocket::InstallKeys(c.privatePath, c.publicPath); },
                "CSecuredSocket::ThrowException: cannot open the specified key-file(s).", 0)) {
            EXPECT_STREQ(e->category(), "Open");
            EXPECT_EQ(Detail(*e, "AgentIP"), "Invalid IP");
            EXPECT_EQ(Detail(*e, "Caller"), "CSecuredSocket::InstallKeys");
            EXPECT_EQ(Detail(*e, "Reason"), "<absent>");
        }
        // In the "public file unwritable" case the private path is writable, yet no private file
        // may stay behind without its partner.
        EXPECT_FALSE(KorvaneTest::FileExists(dir / "privatekey"));
        EXPECT_FALSE(KorvaneTest::FileExists(dir / "publickey"));
        EXPECT_FALSE(KorvaneTest::FileExists(dir / "privatekey.new"));
        EXPECT_FALSE(KorvaneTest::FileExists(dir / "publickey.new"));
    }
}

TEST(SeccomKeyFiles, ReplacingAPairThatFailsHalfWayKeepsThePreviousPair) {
    const std::string oldPrivate = KorvaneTest::ReadFile(KorvaneTest::SeccomKeys().privateKey);
    const std::string oldPublic = KorvaneTest::ReadFile(KorvaneTest::SeccomKeys().publicKey);
    struct Case {
        bool previousPair;
        // The rename that fails. Replacing: 1 sets the old private key aside, 2 puts the new
        // one in place, 3 the public one. New: 2 is the public one.
        int failingRename;
    } cases[] = {{true, 1}, {true, 2}, {true, 3}, {false, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.previousPair ? "replacing, " : "new, ") << c.failingRename);
        TempDir dir;
        if (c.previousPair) {
            KorvaneTest::WriteFile(dir / "privatekey", oldPrivate);
            KorvaneTest::WriteFile(dir / "publickey", oldPublic);
        }
        {
            KorvaneTest::FailingSystemCalls faults;
            // Rename call number failingRename returns EACCES; the faults stay in force only until
            // the end of this block.
            faults.FailOn(KorvaneTest::FailingSystemCalls::Call::Rename, c.failingRename, EACCES);
            EXPECT_THROW(CSecuredSocket::InstallKeys(dir / "privatekey", dir / "publickey"),
                         CFileOpenException);
        }
        if (c.previousPair) {
            EXPECT_EQ(KorvaneTest::ReadFile(dir / "privatekey"), oldPrivate);
            EXPECT_EQ(KorvaneTest::ReadFile(dir / "publickey"), oldPublic);
        } else {
            EXPECT_FALSE(KorvaneTest::FileExists(dir / "privatekey"));
            EXPECT_FALSE(KorvaneTest::FileExists(dir / "publickey"));
        }
        // Whichever rename failed, the temporary and set-aside copies must be gone.
        for (const char* leftover : {"privatekey.new", "publickey.new", "privatekey.old"})
            EXPECT_FALSE(KorvaneTest::FileExists(dir / leftover)) << leftover;
    }

    // Without a failure the new pair replaces the old one and nothing is left beside it.
    TempDir dir;
    KorvaneTest::WriteFile(dir / "privatekey", oldPrivate);
    KorvaneTest::WriteFile(dir / "publickey", oldPublic);
    CSecuredSocket::InstallKeys(dir / "privatekey", dir / "publickey");
    EXPECT_NE(KorvaneTest::ReadFile(dir / "privatekey"), oldPrivate);
    EXPECT_NE(KorvaneTest::ReadFile(dir / "publickey"), oldPublic);
    // A successful replacement also removes the set-aside copy of the old private key.
    EXPECT_FALSE(KorvaneTest::FileExists(dir / "privatekey.old"));
    CServerSessionManager server;
    EXPECT_NO_THROW(server.Initialize(dir / "privatekey", 5, 0, 0));
}

std::string LengthField(uint32_t n) {
    // Big-endian, the same layout DerOf reads: 1025 gives the bytes 00 00 04 01.
    return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
}

TEST(SeccomKeyFiles, BadKeyFilesFailInitialize) {
    const std::string goodFile = KorvaneTest::ReadFile(KorvaneTest::SeccomKeys().privateKey);
    struct Case {
        const char* name;
        std::string contents;  // "<none>": no file at all
        // 0 means Initialize must succeed; any other value must come back as an exception.
        int32_t errorCode;     // -1: the file-open exception
    } cases[] = {
        {"length 1025", LengthField(1025) + std::string(1025, '\x30'), 11},
        {"length 0xffffffff", LengthField(0xffffffffu), 11},
        {"missing file", "<none>", -1},
        {"shorter than its length", LengthField(100) + std::string(10, '\x30'), 1},
        {"shorter than the length field", std::string("\x00\x00", 2), 1},
        {"not a key", LengthField(8) + std::string(8, '\x55'), 1},
        {"a public key", KorvaneTest::ReadFile(KorvaneTest::SeccomKeys().publicKey), 1},
        {"good key file", goodFile, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (c.contents != "<none>") KorvaneTest::WriteFile(dir / "privatekey", c.contents);
        CServerSessionManager manager;
        try {
            manager.Initialize(dir / "privatekey", 5, 0, 0);
            EXPECT_EQ(c.errorCode, 0);
            EXPECT_TRUE(manager.IsInitialized());
            // On success the check that the manager stayed uninitialized is skipped.
            continue;
        } catch (const CFileOpenException& e) {
            EXPECT_EQ(c.errorCode, -1);
            EXPECT_EQ(Detail(e, "Caller"), "CServerSessionManager::Initialize");
            EXPECT_EQ(Detail(e, "Reason"), "escInit failure");
        } catch (const CSeccomException& e) {
            EXPECT_EQ(e.errorCode(), c.errorCode);
            EXPECT_EQ(e.message(), "CSecuredSocket::ThrowException: an internal seccom error occured.");
            EXPECT_STREQ(e.category(), "Secure Communication");
            EXPECT_EQ(Detail(e, "AgentIP"), "Invalid IP");
            EXPECT_EQ(Detail(e, "Caller"), "CServerSessionManager::Initialize");
            EXPECT_EQ(Detail(e, "Reason"), "escInit failure");
        }
        EXPECT_FALSE(manager.IsInitialized());
    }
}

TEST(SeccomKeyFiles, ClientRefusesAMissingOrOversizedPublicKey) {
    TempDir dir;
    // The file holds a length field of 1025 and no body at all; the expected code is still 11.
    KorvaneTest::WriteFile(dir / "publickey", LengthField(1025));
    CClientSession client;
    try {
        client.Initialize(dir / "publickey", 5);
        ADD_FAILURE() << "no exception";
    } catch (const CSeccomException& e) {
        EXPECT_EQ(e.errorCode(), 11);
        EXPECT_EQ(Detail(e, "Caller"), "CClientSession::Initialize");
    }
    // A path with no file behind it gives the file-open exception, not a seccom error code.
    EXPECT_THROW(client.Initialize(dir / "absent", 5), CFileOpenException);
}

TEST(SeccomKeyFiles, PurgeIntervalAndLifetimeParameters) {
    struct Case {
        uint32_t validTime, variance;
        uint32_t interval, base, spread;
    } cases[] = {
        {0, 0, 32400, 86400, 43200},    // defaults stay
        {0, 500, 32400, 86400, 43200},  // a spread without a base is ignored
        {100, 60, 300, 300, 60},        // raised to 300; (60 + 300) / 4 = 90 -> 300
        {3, 0, 300, 3, 0},              // below 5 is kept as it is
        {299, 1000, 325, 300, 1000},    // (1000 + 300) / 4
        {2000, 400, 600, 2000, 400},
        {86400, 43200, 32400, 86400, 43200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.validTime << "/" << c.variance);
        CServerSessionManager manager;
        manager.Initialize(KorvaneTest::SeccomKeys().privateKey, 7, c.validTime, c.variance);
        EXPECT_EQ(manager.purgeInterval(), c.interval);
        EXPECT_EQ(manager.lifetimeBase(), c.base);
        EXPECT_EQ(manager.lifetimeSpread(), c.spread);
        EXPECT_EQ(manager.waitLimit(), 7);
    }
}

TEST(SeccomKeyFiles, InitializeTwiceKeepsTheFirstSettingsAndUninitializeAllowsAgain) {
    CServerSessionManager manager;
    manager.Initialize(KorvaneTest::SeccomKeys().privateKey, 7, 1000, 0);
    // While the manager is initialized a second Initialize changes nothing, so the base stays
    // 1000.
    manager.Initialize(KorvaneTest::SeccomKeys().privateKey, 9, 2000, 0);
    EXPECT_EQ(manager.lifetimeBase(), 1000u);
    manager.Uninitialize();
    EXPECT_FALSE(manager.IsInitialized());
    // After Uninitialize the same call takes effect and sets the base to 2000.
    manager.Initialize(KorvaneTest::SeccomKeys().privateKey, 9, 2000, 0);
    EXPECT_EQ(manager.lifetimeBase(), 2000u);
}

}  // namespace
