/*
 * Reads and writes the fleet file as text, one agent per line with space-separated fields. A
 * session is either "-" or four fields ending in the secret as lowercase hex. LoadFleet skips
 * blank and '#' lines and throws on the first malformed one. SaveFleet writes the header line and
 * then each agent, in order, to path plus ".new", and renames that file over path; Hex and FromHex
 * convert the secret in each direction.
 */
#include "tools/korvane-fleet/FleetState.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace KorvaneFleet {

namespace {

// SaveFleet writes this as the first line, and LoadFleet skips it like any other line starting
// with '#'.
const char kFirstLine[] = "# korvane-fleet agents: AgentId name version rules-uid session expiry position secret";

std::string Hex(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const uint8_t byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

// Two hex digits make one byte, so an odd length is refused; for example "0aff" yields {10, 255}.
// bytes is cleared first, so a failure partway leaves only the bytes read so far.
bool FromHex(const std::string& text, std::vector<uint8_t>& bytes) {
    if (text.size() % 2 != 0) return false;
    bytes.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        unsigned value = 0;
        if (std::sscanf(text.c_str() + i, "%2x", &value) != 1) return false;
        bytes.push_back(uint8_t(value));
    }
    return true;
}

}  // namespace

std::vector<FleetAgent> LoadFleet(const std::string& path) {
    std::vector<FleetAgent> agents;
    std::ifstream in(path);
    if (!in) return agents;
    std::string line;
    // number counts every line, comments and blanks included, so the error messages point at the
    // real line of the file.
    for (int number = 1; std::getline(in, line); ++number) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        FleetAgent agent;
        std::string session, secret;
        if (!(fields >> agent.agentId >> agent.name >> agent.versionId >> agent.rulesUid >> session))
            throw std::runtime_error(path + ":" + std::to_string(number) + ": malformed agent line");
        // A session field of "-" leaves the ticket as the FleetAgent default. Any other value must
        // parse as the id and be followed by expiry, position and a hex secret of even length.
        if (session != "-") {
            std::istringstream id(session);
            if (!(id >> agent.ticket.id) || !(fields >> agent.ticket.expiry >> agent.ticket.position >> secret) ||
                !FromHex(secret, agent.ticket.secret))
                throw std::runtime_error(path + ":" + std::to_string(number) + ": malformed session");
        }
        agents.push_back(std::move(agent));
    }
    return agents;
}

void SaveFleet(const std::string& path, const std::vector<FleetAgent>& agents) {
    const std::string temporary = path + ".new";
    // Creating the file with open first gives it mode 0600 before any secret is written into it;
    // the ofstream below then reopens it.
    const int descriptor = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (descriptor < 0) throw std::runtime_error("cannot write '" + temporary + "'");
    ::close(descriptor);
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << kFirstLine << "\n";
        for (const FleetAgent& agent : agents) {
            out << agent.agentId << ' ' << agent.name << ' ' << agent.versionId << ' ' << agent.rulesUid << ' ';
            if (agent.ticket.held())
                out << agent.ticket.id << ' ' << agent.ticket.expiry << ' ' << agent.ticket.position << ' '
                    << Hex(agent.ticket.secret) << "\n";
            else
                out << "-\n";
        }
        // Flushing inside the block checks the writes before the stream closes, so the rename runs
        // only after the stream was flushed and closed.
        if (!out.flush()) throw std::runtime_error("cannot write '" + temporary + "'");
    }
    // Replacing path with a single rename means a reader sees either the whole old file or the
    // whole new one.
    if (std::rename(temporary.c_str(), path.c_str()) != 0)
        throw std::runtime_error("cannot replace '" + path + "'");
}

}  // namespace KorvaneFleet
