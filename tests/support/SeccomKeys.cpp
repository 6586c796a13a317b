/*
 * Each accessor holds its own function-local static GeneratedPair, so each creates and installs a
 * distinct key pair once, on its first call, and keeps it until the program ends.
 */
#include "tests/support/SeccomKeys.h"

#include "common/CSecuredSocket.h"
#include "tests/support/TempDir.h"

namespace KorvaneTest {

namespace {
struct GeneratedPair {
    TempDir dir;
    SeccomKeyPair paths{dir / "privatekey", dir / "publickey"};
    GeneratedPair() { KorvaneCommon::CSecuredSocket::InstallKeys(paths.privateKey, paths.publicKey); }
};
}  // namespace

const SeccomKeyPair& SeccomKeys() {
    static const GeneratedPair pair;
    return pair.paths;
}

const SeccomKeyPair& OtherSeccomKeys() {
    static const GeneratedPair pair;
    return pair.paths;
}

}  // namespace KorvaneTest
