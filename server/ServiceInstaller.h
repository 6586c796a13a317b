// The service entry of the server: "-install" writes the systemd unit
// korvaneServer.service (demand start: no [Install] section) into $KORVANE_SYSTEMD_DIR or
// /etc/systemd/system and reloads systemd when it runs; "-uninstall" stops the service
// (result ignored), deletes the unit and reloads. Failures print their message and
// return false.
//
// Thread-safety: called once, from main.
#pragma once

#include <string>

namespace KorvaneConsole {

constexpr const char* kServiceName = "korvaneServer";
constexpr const char* kServiceDisplayName = "Korvane Server";

// The directory the unit goes to.
std::string UnitDirectory();
// The unit file's text for the executable and the (absolute) install directory: restart
// on failure, and a sandbox in which only the install directory is writable.
std::string UnitFileText(const std::string& executablePath, const std::string& installDirectory);
bool InstallService();
bool UninstallService();

}  // namespace KorvaneConsole
