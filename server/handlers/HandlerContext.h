// HandlerContext: the collaborators of the request handlers and the background tasks:
// the database facade, the version and trigger managers, the configuration and the
// clock. The server builds one when it starts and hands it to the session manager, which
// passes it to every handler it creates; a test builds one from its own objects. A
// collaborator that a setup does not provide is left null, and a handler that needs it
// fails its request with a clear error instead of reaching for a process-wide instance.
//
// Thread-safety: the context is filled before the first connection is accepted and not
// changed afterwards; the objects it points to synchronise themselves.
#pragma once

#include "common/CException.h"
#include "common/Clock.h"

namespace KorvaneConsole {

class CDravenorDatabase;
class CVersionManager;
class CTriggerManager;
class CConfiguration;

struct HandlerContext {
    CDravenorDatabase* facade = nullptr;
    CVersionManager* versions = nullptr;
    CTriggerManager* triggers = nullptr;
    CConfiguration* configuration = nullptr;
    KorvaneCommon::AClock* clock = &KorvaneCommon::CSystemClock::Instance();

    CDravenorDatabase& Facade() const { return Required(facade, "database facade"); }
    CVersionManager& Versions() const { return Required(versions, "version manager"); }
    CTriggerManager& Triggers() const { return Required(triggers, "trigger manager"); }
    CConfiguration& Configuration() const { return Required(configuration, "configuration"); }
    int64_t Now() const { return clock->Now(); }

private:
    template <class T>
    static T& Required(T* object, const char* what) {
        if (!object) {
            throw KorvaneCommon::CException(std::string("HandlerContext: this server has no ") + what, 0);
        }
        return *object;
    }
};

}  // namespace KorvaneConsole
