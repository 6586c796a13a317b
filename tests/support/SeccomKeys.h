// SeccomKeys: a server key pair generated once per test program (DSA parameter generation
// is slow), in a temporary directory that lives until the program ends.
//
// Thread-safety: the first call generates the pair under the static-initialisation guard.
#pragma once

#include <string>

namespace KorvaneTest {

struct SeccomKeyPair {
    std::string privateKey;
    std::string publicKey;
};

// The shared pair; Other() is a second, unrelated pair for mismatched-key cases.
const SeccomKeyPair& SeccomKeys();
const SeccomKeyPair& OtherSeccomKeys();

}  // namespace KorvaneTest
