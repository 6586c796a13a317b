// InstallServerKeys: generates the server's key pair into the two files (the "-keys"
// command). Failure raises an exception of the CException hierarchy.
//
// Thread-safety: called once, from main.
#pragma once

#include <string>

namespace KorvaneConsole {

void InstallServerKeys(const std::string& privateKeyPath, const std::string& publicKeyPath);

}  // namespace KorvaneConsole
