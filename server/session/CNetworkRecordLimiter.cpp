/*
 * Throttles log records per kind in minute-long windows. Admit first closes the expired windows.
 * It then counts the record in its kind's window as written or suppressed. Finally it logs a
 * summary for each closed window that suppressed anything. PeerText turns a window's suppressed
 * peers into text, busiest first.
 */
#include "server/session/CNetworkRecordLimiter.h"

#include <arpa/inet.h>

#include <algorithm>

#include "common/DiagnosticRecord.h"

namespace KorvaneConsole {

bool CNetworkRecordLimiter::Admit(const std::string& kind, uint32_t peerAddress) {
    std::vector<Summary> summaries;
    bool admitted = true;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        const int64_t now = m_clock.Now();
        // Windows are closed before the lookup, so an expired window of this same kind is erased
        // and then restarted at now.
        summaries = CloseWindows(now);
        auto [window, fresh] = m_windows.try_emplace(kind);
        if (fresh) window->second.start = now;
        // With kRecordsPerWindow at 10, records 1 to 10 of a window are admitted. From the 11th
        // on, each record is refused and counted against its peer.
        if (window->second.written < kRecordsPerWindow) {
            ++window->second.written;
        } else {
            ++window->second.suppressed;
            ++window->second.peers[peerAddress];
            admitted = false;
        }
    }
    for (const Summary& summary : summaries) {
        KorvaneCommon::DiagnosticRecord record(KorvaneCommon::SeverityWarning,
                                               std::to_string(summary.suppressed) + " similar records suppressed",
                                               "CNetworkRecordLimiter::Admit");
        record.AddDetail("Kind", summary.kind);
        record.AddDetail("Peers", summary.peers);
    }
    return admitted;
}

std::vector<CNetworkRecordLimiter::Summary> CNetworkRecordLimiter::CloseWindows(int64_t now) {
    std::vector<Summary> summaries;
    for (auto it = m_windows.begin(); it != m_windows.end();) {
        if (now - it->second.start < kWindowSeconds) {
            ++it;
            continue;
        }
        if (it->second.suppressed > 0)
            summaries.push_back({it->first, it->second.suppressed, PeerText(it->second.peers)});
        it = m_windows.erase(it);
    }
    return summaries;
}

std::string CNetworkRecordLimiter::PeerText(const std::map<uint32_t, int32_t>& peers) {
    std::vector<std::pair<uint32_t, int32_t>> ranked(peers.begin(), peers.end());
    // stable_sort keeps the map's ascending address order among peers with equal counts.
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string text;
    for (size_t i = 0; i < ranked.size() && i < kPeersNamed; ++i) {
        char dotted[INET_ADDRSTRLEN] = "";
        in_addr address{};
        address.s_addr = ranked[i].first;
        inet_ntop(AF_INET, &address, dotted, sizeof dotted);
        if (!text.empty()) text += ", ";
        text += std::string(dotted) + " (" + std::to_string(ranked[i].second) + ")";
    }
    // For example, with 7 peers the top five are named, followed by ", 2 more".
    if (ranked.size() > kPeersNamed) text += ", " + std::to_string(ranked.size() - kPeersNamed) + " more";
    return text;
}

}  // namespace KorvaneConsole
