// CServerDebug: the server's log object. It adds the database output to CDebug: a record
// or message whose policy byte has flag 4 becomes a system event (types 50020 to 50023
// by severity, source "Agent Server", no agent). When the database refuses the event, an
// Error record about that failure is written straight to the log file, bypassing the
// policy, so that a broken database cannot make logging loop.
//
// Thread-safety: as CDebug; the event writer opens its own session per call.
#pragma once

#include "common/CDebug.h"

namespace KorvaneConsole {

class CServerDebug : public KorvaneCommon::CDebug {
public:
    static constexpr int32_t kEventDebug = 50020;
    static constexpr int32_t kEventWarning = 50021;
    static constexpr int32_t kEventError = 50022;
    static constexpr int32_t kEventFatalError = 50023;

    using CDebug::CDebug;

    // 50023 for Fatal Error, 50022 Error, 50021 Warning, 50020 Debug.
    static int32_t EventType(int32_t severity);

protected:
    void WriteSystemEvent(int32_t severity, const KorvaneCommon::Details& parameters) override;
};

}  // namespace KorvaneConsole
