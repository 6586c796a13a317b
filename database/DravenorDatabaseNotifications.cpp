// The notification poll: the console's NotifyServer rows turned into the server's state.
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "common/DiagnosticRecord.h"
#include "common/Exceptions.h"
#include "common/SehException.h"
#include "database/CDBResultSet.h"
#include "database/CDravenorDatabase.h"
#include "database/DiagnosticText.h"

namespace KorvaneConsole {

using KorvaneCommon::DiagnosticRecord;

namespace {

constexpr const char* kPoll = "CDravenorDatabase::PollNotifyServer";
constexpr int32_t kBatchSize = 100;
constexpr int32_t kHighestKnownType = 26;
// Server-wide types: their rows may carry no AgentId.
constexpr int32_t kServerWideTypes[] = {8, 9, 10, 11, 12, 13, 15, 17, 14, 24, 25};

bool IsServerWide(int32_t type) {
    for (int32_t serverWide : kServerWideTypes)
        if (serverWide == type) return true;
    return false;
}

// The types whose rows go at once: the server-wide ones, 6 and 18.
const std::string& DeletedTypeList() {
    static const std::string list = [] {
        std::string text;
        for (int32_t type : kServerWideTypes) text += std::to_string(type) + ",";
        return text + "6,18";
    }();
    return list;
}

struct Notification {
    int32_t id = 0;
    bool hasAgent = false;  // AgentId is not NULL
    int32_t agentId = 0;
    int32_t type = 0;
};

// The AgentId column; false when it is NULL.
bool ReadAgentId(SQLHSTMT statement, int32_t& agentId) {
    SQLINTEGER value = 0;
    SQLLEN indicator = 0;
    const SQLRETURN got = Odbc().GetData(statement, 2, SQL_C_SLONG, &value, sizeof value, &indicator);
    if (got != SQL_SUCCESS && got != SQL_SUCCESS_WITH_INFO)
        throw CDatabaseGetDataException(
            std::string(kPoll) + ": reading AgentId failed" + DiagnosticText(SQL_HANDLE_STMT, statement), 0);
    agentId = value;
    return indicator != SQL_NULL_DATA;
}

void SetEveryIndicator(CAgentCacheEntry& entry) {
    for (std::atomic<bool>* indicator :
         {&entry.PoliciesChanged, &entry.ExceptionsChanged, &entry.SeverityLevelsChanged,
          &entry.TrustedAppsChanged, &entry.NetworkSignaturesChanged, &entry.FirewallRulesChanged,
          &entry.NetworkSeveritiesChanged, &entry.FirewallModeChanged, &entry.IPSModeChanged})
        indicator->store(true);
    entry.RulesState = 2;
}

void AddRowDetails(DiagnosticRecord& record, const Notification& row, const char* resolution) {
    record.AddDetail("AgentId", std::to_string(row.agentId));
    record.AddDetail("NotifyType", std::to_string(row.type));
    record.AddDetail("Resolution", resolution);
}

}  // namespace

void CDravenorDatabase::PollNotifyServer(int64_t now, ANotificationActions& actions) {
    const Preferences preferences = GetPreferences();
    const int64_t deadline = now + static_cast<int64_t>(preferences.HeartbeatFrequency);
    const bool triggersEnabled = preferences.IsServerTriggerEnabled;

    // Processes one row; the record of its agent is held (kind 2) only while the agent's
    // own indicators are set, never across the server-wide reloads.
    const auto process = [&](const Notification& row) {
        CAgentHandle agent;
        if (row.hasAgent) agent = GetAgent(row.agentId);
        const auto trigger = [&](int32_t kind) {
            if (triggersEnabled) actions.Trigger(agent.entry(), deadline, kind);
        };
        if (IsServerWide(row.type) || row.type == 18) agent.Release();
        switch (row.type) {
            case 1: agent->PoliciesChanged = true; agent->IPSModeChanged = true; trigger(0); break;
            case 2: agent->ExceptionsChanged = true; trigger(0); break;
            case 3: agent->SeverityLevelsChanged = true; trigger(0); break;
            case 4:
            case 5: SetEveryIndicator(agent.entry()); trigger(0); break;
            case 6: SyncCache(agent.entry()); trigger(0); break;
            case 8: actions.ReloadVersions(); break;
            case 9: RefreshPreferenceData(true); break;
            case 10: actions.AgentUpdateNow(true); break;
            case 11: actions.AgentUpdateNow(false); break;
            case 12:
            case 13: RefreshPreferenceData(false); break;
            case 15: actions.RescheduleInstantUpdate(now); break;
            case 16: {
                int32_t none = 0;
                if (agent->RulesState.compare_exchange_strong(none, 1)) trigger(0);
                break;
            }
            case 17: actions.StartDirectoryGateway(); break;
            case 18: actions.AgentReleased(row.agentId, now); break;
            case 19: agent->TrustedAppsChanged = true; trigger(0); break;
            case 20: agent->FirewallRulesChanged = true; trigger(1); break;
            case 21: agent->NetworkSeveritiesChanged = true; trigger(1); break;
            case 22: SyncCache(agent.entry()); agent->FirewallModeChanged = true; trigger(1); break;
            case 23: SyncCache(agent.entry()); agent->IPSModeChanged = true; trigger(1); break;
            case 24: RefreshPackageTypes(); break;
            case 25: PurgeDeletedVersionFiles(); break;
            case 26: agent->NetworkSignaturesChanged = true; trigger(0); break;
            default: break;  // 14 and unknown types: nothing to do
        }
    };

    CFacadeSession session = OpenSession(SessionTypePersistentObject);
    int32_t lastFetched = 0;
    for (;;) {
        // Each batch starts after the last row fetched, so rows the poll cannot process
        // never hold back the ones behind them.
        char sql[200];
        std::snprintf(sql, sizeof sql,
                      "Select Id, AgentId, NotifyServerTypeId From NotifyServer Where IsRead=0 and Id>%d "
                      "Order By Id Limit %d",
                      lastFetched, kBatchSize);
        std::vector<Notification> kept;
        int32_t fetched = 0;
        int32_t firstFetched = 0;
        {
            std::unique_ptr<CSqlStatement> statement = session.Statement();
            statement->ExecuteStatement(sql);
            CDBResultSet rows(statement->Handle());
            while (rows.next()) {
                Notification row;
                row.id = rows.getLong(1);
                row.type = rows.getLong(3);
                if (fetched++ == 0) firstFetched = row.id;
                lastFetched = row.id;
                row.hasAgent = ReadAgentId(statement->Handle(), row.agentId);
                if (!row.hasAgent && !IsServerWide(row.type)) {
                    DiagnosticRecord warning(KorvaneCommon::SeverityWarning,
                                             "Unexpected NULL agentId for non-NULL notification", kPoll);
                    warning.AddDetail("NotifyType", std::to_string(row.type));
                    warning.AddDetail("Resolution", "Notification will be ignored");
                    continue;
                }
                kept.push_back(row);
            }
        }
        if (fetched == 0) return;

        for (const Notification& row : kept) {
            try {
                process(row);
            } catch (const CTerminationException&) {
                throw;
            } catch (const KorvaneCommon::CException& failure) {
                DiagnosticRecord warning(KorvaneCommon::SeverityWarning, failure, kPoll);
                AddRowDetails(warning, row, "Server will ignore notification row");
            } catch (const std::bad_alloc&) {
                DiagnosticRecord fatal(KorvaneCommon::SeverityFatalError, "Out of memory", kPoll);
                AddRowDetails(fatal, row, KorvaneCommon::kResolutionRestart);
            } catch (const SehException& fault) {
                DiagnosticRecord fatal(KorvaneCommon::SeverityFatalError, "Unknown software exception", kPoll);
                fatal.AddSehDetails(fault);
                AddRowDetails(fatal, row, KorvaneCommon::kResolutionRestart);
            } catch (...) {
                DiagnosticRecord fatal(KorvaneCommon::SeverityFatalError, "Unknown Exception caught", kPoll);
                AddRowDetails(fatal, row, KorvaneCommon::kResolutionRestart);
            }
        }

        // The whole fetched range: a row that could not be processed (an agent-specific
        // type without AgentId) is marked read with the others and logged only once.
        char remove[300];
        std::snprintf(remove, sizeof remove,
                      "Delete From NotifyServer Where Id>=%d and Id<=%d and ((NotifyServerTypeId in (%s)) or "
                      "NotifyServerTypeId<=0 or NotifyServerTypeId>%d)",
                      firstFetched, lastFetched, DeletedTypeList().c_str(), kHighestKnownType);
        char markRead[300];
        std::snprintf(markRead, sizeof markRead,
                      "Update NotifyServer Set IsRead=1 Where Id>=%d and Id<=%d and (NotifyServerTypeId not in "
                      "(%s))",
                      firstFetched, lastFetched, DeletedTypeList().c_str());
        session.Statement()->ExecuteStatement(remove);
        session.Statement()->ExecuteStatement(markRead);
        if (!session.plain().Commit(false))
            throw CDatabaseCommitException("database commit failed updating NotifyServer", 0);
        if (fetched < kBatchSize) return;
    }
}

}  // namespace KorvaneConsole
