/*
 * Tests the configuration reader and the key store beneath it. They cover defaults for an empty,
 * comment-only or missing store; how integer text is parsed; the store's line syntax and bracketed
 * subkeys; the port taken from the low 16 bits; the single trailing separator dropped from the
 * install path; which settings are cached at first read; and the exception text and error code for
 * each failing store access. All but the integer-parsing test write the store through ScopedConfig
 * before building CConfiguration or ARegistry, so those readers see that file.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <functional>

#include "common/ARegistry.h"
#include "common/CConfiguration.h"
#include "common/Exceptions.h"
#include "tests/support/ExpectThrow.h"
#include "tests/support/ScopedConfig.h"

using namespace KorvaneConsole;
using KorvaneTest::ScopedConfig;

namespace {

TEST(ConfigurationDefaults, EmptyStoreGivesEveryDefault) {
    // An empty file and a file holding only '#' and ';' comment lines must give the same defaults.
    for (const char* contents : {"", "# only a comment\n; and another\n"}) {
        ScopedConfig store(contents);
        CConfiguration config;
        EXPECT_EQ(config.ServerThreads(), 40);
        EXPECT_EQ(config.TriggerWaitFactor(), 2000);
        EXPECT_EQ(config.HeartBeatFactor(), 58);
        EXPECT_EQ(config.MaxEventLatencyFactor(), 5);
        EXPECT_EQ(config.UploadSizeLimit(), 50);
        EXPECT_EQ(config.UploadFileLimit(), 100);
        EXPECT_EQ(config.DataSourceName(), "korvane4");
        EXPECT_EQ(config.InstallPath(), ".");
        EXPECT_EQ(config.PersistentKeyValidTime(), 0);
        EXPECT_EQ(config.PersistentKeyVariance(), 0);
        EXPECT_EQ(config.SeccomTimeout(), 30);
        EXPECT_EQ(config.NotifyServerPeriod(), 5);
        EXPECT_EQ(config.DisconnectMarkerPeriod(), 300);
        EXPECT_EQ(config.StowmerePeriod(), 86400);
        EXPECT_EQ(config.ServerPort(), 5000);
        EXPECT_EQ(config.ConsoleVersion(), "5.");
        EXPECT_EQ(config.InstallType(), "Local");
    }
}

TEST(ConfigurationDefaults, MissingStoreGivesDefaultsAndNoPolicy) {
    ScopedConfig store;
    // ScopedConfig creates the file, and removing it leaves the store missing. Getters that have
    // defaults still answer, while ErrorPolicy, which has none, fails to open the key and throws
    // with ENOENT.
    std::remove(store.path().c_str());
    CConfiguration config;
    EXPECT_EQ(config.ServerThreads(), 40);
    EXPECT_EQ(config.ServerPort(), 5000);
    KorvaneTest::ExpectThrow<CRegistryException>([&] { config.ErrorPolicy(); }, "ARegistry::openKey failed",
                                                 ENOENT);
}

TEST(ConfigurationValues, IntegerForms) {
    // Unsigned 32-bit text is accepted and reinterpreted as signed, so "0xFFFFFFFF" and
    // "4294967295" both give -1. These are rejected: anything past 32 bits, below INT32_MIN, with
    // trailing letters, a bare "0x" or "-", empty text, or a leading blank.
    const struct {
        const char* text;
        bool valid;
        int32_t value;
    } cases[] = {
        {"0", true, 0},
        {"40", true, 40},
        {"0x10", true, 16},
        {"0X00050505", true, 0x00050505},
        {"0xFFFFFFFF", true, -1},
        {"4294967295", true, -1},
        {"-5", true, -5},
        {"-2147483648", true, INT32_MIN},
        {"4294967296", false, 0},
        {"0x100000000", false, 0},
        {"-2147483649", false, 0},
        {"12abc", false, 0},
        {"0x", false, 0},
        {"-", false, 0},
        {"", false, 0},
        {" 7", false, 0},
    };
    for (const auto& c : cases) {
        const auto parsed = ARegistry::ParseInt(c.text);
        EXPECT_EQ(parsed.has_value(), c.valid) << "'" << c.text << "'";
        // Checking parsed as well keeps a missing value from being dereferenced once the has_value
        // expectation has already failed.
        if (c.valid && parsed) {
            EXPECT_EQ(*parsed, c.value) << c.text;
        }
    }
}

TEST(ConfigurationValues, StoreSyntax) {
    // Names match regardless of case ("serverthreads"), and blanks around names and values are
    // trimmed. CRLF endings are accepted, and a matched pair of double quotes is removed while the
    // inner blanks are kept. Lines without '=' are skipped, and "[Other]" starts a subkey whose
    // values the top-level key does not see.
    ScopedConfig store(
        "# comment = not a value\n"
        "  serverthreads   =   12  \n"
        "; ErrorPolicy=0x01\n"
        "ErrorPolicy = 0x01010000\r\n"
        "InstallPath=/opt/korvane/\n"
        "korvane4 = dsn with blanks\n"
        "ConsoleVersion=\" 5.1 \"\n"
        "InstallType=\"Domain\n"
        "a line without an equals sign\n"
        "[Other]\n"
        "ServerPort=1234\n");
    CConfiguration config;
    EXPECT_EQ(config.ServerThreads(), 12);
    EXPECT_EQ(config.ErrorPolicy(), 0x01010000u);
    EXPECT_EQ(config.InstallPath(), "/opt/korvane");
    EXPECT_EQ(config.DataSourceName(), "dsn with blanks");
    EXPECT_EQ(config.ConsoleVersion(), " 5.1 ");
    EXPECT_EQ(config.InstallType(), "\"Domain") << "an unmatched quote stays";
    EXPECT_EQ(config.ServerPort(), 5000) << "a value of a subkey is not a value of the key";
    // The subkey is named in lower case yet finds "[Other]", so subkey names also match regardless
    // of case.
    EXPECT_EQ(ARegistry("serverport", "other").readInt(), 1234);
}

TEST(ConfigurationValues, PortUsesLowSixteenBitsAndBadIntegersFallBack) {
    const struct {
        const char* line;
        uint16_t port;
    } cases[] = {
        {"ServerPort=70000", 4464}, {"ServerPort=0x10001", 1}, {"ServerPort=5001", 5001},
        {"ServerPort=port", 5000},  {"ServerPort=", 5000},
    };
    // Only the low 16 bits are kept: 70000 - 65536 = 4464, and 0x10001 gives 1. Text that is not
    // an integer, or an empty value, falls back to 5000.
    for (const auto& c : cases) {
        ScopedConfig store(std::string(c.line) + "\n");
        EXPECT_EQ(CConfiguration().ServerPort(), c.port) << c.line;
    }
}

TEST(ConfigurationValues, InstallPathLosesOneTrailingSeparator) {
    const struct {
        const char* stored;
        const char* expected;
    } cases[] = {
        {"/opt/k", "/opt/k"},
        {"/opt/k/", "/opt/k"},
        {"C:\\Korvane\\", "C:\\Korvane"},
        {"/opt/k//", "/opt/k/"},
        {"/", ""},
    };
    // At most one trailing '/' or '\' is removed: "/opt/k//" keeps one slash, and "/" becomes
    // empty.
    for (const auto& c : cases) {
        ScopedConfig store(std::string("InstallPath=") + c.stored + "\n");
        EXPECT_EQ(CConfiguration().InstallPath(), c.expected) << c.stored;
    }
}

TEST(ConfigurationValues, CachedSettingsKeepTheirFirstValueOthersFollowTheStore) {
    ScopedConfig store("ServerThreads=10\nNotifyServerPeriod=7\nInstallPath=/a\n");
    CConfiguration config;
    EXPECT_EQ(config.ServerThreads(), 10);
    EXPECT_EQ(config.NotifyServerPeriod(), 7);
    EXPECT_EQ(config.InstallPath(), "/a");
    // After the store is rewritten, ServerThreads and InstallPath keep the values from their first
    // read, while NotifyServerPeriod reads the store again on each call.
    store.Write("ServerThreads=20\nNotifyServerPeriod=9\nInstallPath=/b\n");
    EXPECT_EQ(config.ServerThreads(), 10);
    EXPECT_EQ(config.InstallPath(), "/a");
    EXPECT_EQ(config.NotifyServerPeriod(), 9);
}

TEST(RegistryAccess, FailureTexts) {
    ScopedConfig store("Name=text\nNumber=x1\n[Sub]\n");
    const struct {
        const char* what;
        std::function<void()> call;
        const char* message;
        int32_t code;
    } cases[] = {
        {"missing integer", [] { ARegistry("Absent").readInt(); },
         "ARegistry::readInt: RegQueryValueEx failed", ENOENT},
        {"text as integer", [] { ARegistry("Number").readInt(); },
         "ARegistry::readInt: RegQueryValueEx failed", EINVAL},
        {"missing text", [] { ARegistry("Absent").readStr(); }, "ARegistry::readStr: RegQueryValueEx failed",
         ENOENT},
        {"missing subkey", [] { ARegistry("Name", "Nowhere").readStr(); }, "ARegistry::openKey failed",
         ENOENT},
        {"write", [] { ARegistry("Name").writeInt(1); }, "ARegistry::writeInt failed", EROFS},
        {"create subkey", [] { ARegistry("", "Nowhere").makeSureKeyExists(); },
         "ARegistry::makeSureKeyExists failed", ENOENT},
        {"enumerate past the end", [] { ARegistry("").enumerate(1); }, "ARegistry::enumerate failed", ENOENT},
    };
    // Missing values and keys give ENOENT, non-integer text gives EINVAL, and a write gives EROFS.
    // Enumerating index 1 of a root with the single subkey "[Sub]" runs past the end and gives
    // ENOENT.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto ex = KorvaneTest::ExpectThrow<CRegistryException>(c.call, c.message, c.code);
        // ExpectThrow returns the exception only when the expected one was thrown, so the category
        // check runs only then.
        if (ex) {
            EXPECT_STREQ(ex->category(), "Registry");
        }
    }
    // "sub" matches "[Sub]" regardless of case, so the key already exists; reads given a default
    // return it instead of throwing.
    EXPECT_NO_THROW(ARegistry("", "sub").makeSureKeyExists());
    EXPECT_EQ(ARegistry("Absent").readInt(77), 77);
    EXPECT_EQ(ARegistry("Absent").readStr("dflt"), "dflt");
}

TEST(RegistryAccess, EnumerateListsDirectSubkeysInOrder) {
    // Only direct subkeys are listed, in file order. "[Beta\\Inner]" belongs to Beta, and "[beta]"
    // names Beta again, so the root has exactly Beta then Alpha, and index 2 throws.
    ScopedConfig store("Top=1\n[Beta]\n[Alpha]\nx=1\n[Beta\\Inner]\n[beta]\n");
    ARegistry root("");
    EXPECT_EQ(root.enumerate(0), "Beta");
    EXPECT_EQ(root.enumerate(1), "Alpha");
    EXPECT_THROW(root.enumerate(2), CRegistryException);
    EXPECT_EQ(ARegistry("", "BETA").enumerate(0), "Inner");
    // keyPath joins the fixed root path with the subkey as the caller spelled it.
    EXPECT_EQ(ARegistry("", "Beta").keyPath(), "Software\\Korvane\\KorvaneConsole\\Beta");
}

TEST(RegistryAccess, KeptOpenKeyStillSeesChanges) {
    ScopedConfig store("Value=1\n");
    // The third argument keeps the key open, yet a rewrite of the store is still seen by the next
    // readInt.
    ARegistry reg("Value", "", true);
    EXPECT_EQ(reg.readInt(), 1);
    store.Write("Value=2\n");
    EXPECT_EQ(reg.readInt(), 2);
}

}  // namespace
