// CNetworkRecordLimiter: keeps the records of failing connections (handshake and framing
// failures, which any peer can cause by sending garbage) from flooding the log file and
// the system-event tables. Per kind of record, the first kRecordsPerWindow of each minute
// are written as usual; the rest are counted with their peer addresses, and one summary
// record per kind and minute ("N similar records suppressed", with the peer addresses
// seen most) is written once the minute has ended, when the next record of any kind
// arrives.
//
// Thread-safety: Admit may be called from any worker; the windows are guarded by m_lock.
// The summary record is logged outside the lock.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/Clock.h"

namespace KorvaneConsole {

class CNetworkRecordLimiter {
public:
    static constexpr int32_t kRecordsPerWindow = 10;
    static constexpr int64_t kWindowSeconds = 60;
    static constexpr size_t kPeersNamed = 5;

    explicit CNetworkRecordLimiter(KorvaneCommon::AClock& clock) : m_clock(clock) {}

    // True when the caller should log its record of this kind (a source and a category,
    // say) from this peer (IPv4, network order); otherwise the record is only counted.
    bool Admit(const std::string& kind, uint32_t peerAddress);

private:
    struct Window {
        int64_t start = 0;
        int32_t written = 0;
        int32_t suppressed = 0;
        std::map<uint32_t, int32_t> peers;  // suppressed records per peer
    };
    struct Summary {
        std::string kind;
        int32_t suppressed;
        std::string peers;
    };

    // Ends the windows older than a minute; their summaries when they suppressed anything.
    std::vector<Summary> CloseWindows(int64_t now);  // m_lock held
    static std::string PeerText(const std::map<uint32_t, int32_t>& peers);

    KorvaneCommon::AClock& m_clock;
    std::mutex m_lock;
    std::map<std::string, Window> m_windows;  // guarded by m_lock
};

}  // namespace KorvaneConsole
