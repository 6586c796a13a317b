// CGUIListener: the periodic task (every NotifyServerPeriod seconds) that polls the
// console's notifications and hands what they ask for to the server's actions.
//
// Thread-safety: run by the scheduler's thread only.
#pragma once

#include "server/Runnable.h"

namespace KorvaneConsole {

class CDravenorDatabase;
class ANotificationActions;

class CGUIListener : public Runnable {
public:
    CGUIListener(CDravenorDatabase& facade, ANotificationActions& actions)
        : m_facade(facade), m_actions(actions) {}
    int32_t Run(int64_t now) override;
    const char* Name() const override { return "CGUIListener"; }

private:
    CDravenorDatabase& m_facade;
    ANotificationActions& m_actions;
};

}  // namespace KorvaneConsole
