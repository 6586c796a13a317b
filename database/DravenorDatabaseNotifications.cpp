// The notification poll: the console's NotifyServer rows turned into the server's state.
#include <new>
#include <string>
#include <vector>

#include "common/DiagnosticRecord.h"
#include "common/Exceptions.h"
#include "common/SehException.h"
#include "database/CDravenorDatabase.h"
#include "database/facade/BoundStatement.h"

namespace KorvaneConsole {

using KorvaneCommon::DiagnosticRecord;

namespace {

// kBatchSize bounds each fetch. Types above kHighestKnownType, or at or below 0, count as unknown
// and are deleted rather than marked read.
constexpr const char* kPoll = "CDravenorDatabase::PollNotifyServer";
constexpr int32_t kBatchSize = 100;
constexpr int32_t kHighestKnownType = 26;
// Server-wide types: their rows may carry no AgentId.
constexpr int32_t kServerWideTypes[] = {8, 9, 10, 11, 12, 13, 15, 17, 14, 24, 25};

// A linear scan over the eleven listed types; these are the only types a row may carry without an
// AgentId.
bool IsServerWide(int32_t type) {
    for (int32_t serverWide : kServerWideTypes)
        if (serverWide == type) return true;
    return false;
}

// The types whose rows go at once: the server-wide ones, 6 and 18.
const std::string& DeletedTypeList() {
    // Built once on first use, as the server-wide types followed by 6 and 18, e.g.
    // "8,9,10,11,12,13,15,17,14,24,25,6,18". The text is spliced into both the Delete and the
    // Update, so the two always agree on which types are removed.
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

// Sets all nine change indicators and moves RulesState to 2. Case 16 only moves RulesState from 0
// to 1, so it never lowers this value.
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

// Reads the preferences once per poll. Each trigger gets a deadline of now plus
// HeartbeatFrequency; for example, now 1000 and a frequency of 60 give 1060. Triggers fire only
// when server triggers are enabled.
void CDravenorDatabase::PollNotifyServer(int64_t now, ANotificationActions& actions) {
    const Preferences preferences = GetPreferences();
    const int64_t deadline = now + static_cast<int64_t>(preferences.HeartbeatFrequency);
    const bool triggersEnabled = preferences.IsServerTriggerEnabled;

    // Processes one row; the record of its agent is held (kind 2) only while the agent's
    // own indicators are set, never across the server-wide reloads.
    const auto process = [&](const Notification& row) {
        // Rows without an AgentId keep an empty handle; only server-wide types reach the switch
        // that way.
        CAgentHandle agent;
        if (row.hasAgent) agent = GetAgent(row.agentId);
        const auto trigger = [&](int32_t kind) {
            if (triggersEnabled) actions.Trigger(agent.entry(), deadline, kind);
        };
        // Type 18 reaches AgentReleased with row.agentId rather than the handle. For that type and
        // the server-wide types, the agent record is released before any reload runs.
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
                // The compare-exchange moves RulesState from 0 to 1 only, and triggers only on
                // that move. A state of 1 or 2 is left as it is, with no trigger.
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

    // One persistent-object session serves every batch, and each batch commits its own Delete and
    // Update before the next fetch.
    CFacadeSession session = OpenSession(SessionTypePersistentObject);
    int32_t lastFetched = 0;
    for (;;) {
        // Each batch starts after the last row fetched, so rows the poll cannot process
        // never hold back the ones behind them.
        std::vector<Notification> kept;
        int32_t fetched = 0;
        int32_t firstFetched = 0;
        {
            CBoundStatement rows(session);
            rows.Bind(lastFetched).Bind(kBatchSize);
            rows.Run(
                "Select Id, AgentId, NotifyServerTypeId, case when AgentId is null then 0 else 1 end From "
                "NotifyServer Where IsRead=0 and Id>? Order By Id Limit ?");
            // Every fetched row, including a skipped one, counts toward fetched and advances
            // lastFetched. This keeps the batch range and the full-batch test covering all rows
            // read.
            while (rows.Next()) {
                Notification row;
                row.id = rows.Long(1);
                row.agentId = rows.Long(2);
                row.type = rows.Long(3);
                row.hasAgent = rows.Long(4) != 0;
                if (fetched++ == 0) firstFetched = row.id;
                lastFetched = row.id;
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
        // An empty fetch ends the poll with nothing to delete or commit.
        if (fetched == 0) return;

        for (const Notification& row : kept) {
            try {
                // A failed row is logged and the rest of the batch goes on. A
                // CTerminationException is rethrown instead, before this batch's Delete, Update
                // and commit run.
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
        CBoundStatement(session)
            .Bind(firstFetched)
            .Bind(lastFetched)
            .Bind(kHighestKnownType)
            .Run("Delete From NotifyServer Where Id>=? and Id<=? and ((NotifyServerTypeId in (" +
                 DeletedTypeList() + ")) or NotifyServerTypeId<=0 or NotifyServerTypeId>?)");
        // The rows that remain in the range are now rows of kept agent-specific types, including
        // ones skipped for a missing AgentId. Marking them IsRead=1 keeps the next poll from
        // fetching them again.
        CBoundStatement(session)
            .Bind(firstFetched)
            .Bind(lastFetched)
            .Run("Update NotifyServer Set IsRead=1 Where Id>=? and Id<=? and (NotifyServerTypeId not in (" +
                 DeletedTypeList() + "))");
        // The Delete and the Update become durable together here; a failed commit throws and ends
        // the poll.
        if (!session.plain().Commit(false))
            throw CDatabaseCommitException("database commit failed updating NotifyServer", 0);
        // A full batch may have more unread rows behind it, so the loop fetches again after
        // lastFetched. For example, 250 unread rows run as batches of 100, 100 and 50, and the
        // poll returns after the third commit.
        if (fetched < kBatchSize) return;
    }
}

}  // namespace KorvaneConsole
