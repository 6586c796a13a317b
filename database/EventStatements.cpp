/*
 * Turns the events agents report into SQL text for the facade to run. SecurityEventBatch flattens
 * a security event's parameters into escaped name/value entries. It moves the rule class,
 * directives and remote address out of them into the SecurityEvent row, then appends one
 * SecurityEventParameter insert per remaining entry, chaining each to the row inserted just before
 * it. FirewallEventStatement maps a firewall event's fields onto one FirewallEvent insert. Both
 * use SplitProcessPath for the process name and path, and QuotedOrNull so empty texts are stored
 * as NULL.
 */
#include "database/EventStatements.h"

#include <algorithm>
#include <cstdio>

#include "database/FieldValues.h"

namespace KorvaneConsole::EventStatements {

namespace {

// "'text'" with apostrophes doubled, or NULL for the empty text.
std::string QuotedOrNull(const std::string& text) {
    if (text.empty()) return "NULL";
    return "'" + SqlEscape(text) + "'";
}

std::string Decimal(int32_t value) {
    return std::to_string(value);
}

}  // namespace

void SplitProcessPath(const std::string& fullPath, std::string& processPath, std::string& processName) {
    // A forward slash anywhere wins over later backslashes: "/a\b" gives path "/" and name "a\b",
    // while "C:\dir\app.exe" cuts at index 6, giving "C:\dir\" and "app.exe".
    size_t cut = fullPath.rfind('/');
    if (cut == std::string::npos) cut = fullPath.rfind('\\');
    if (cut == std::string::npos) {
        processPath.clear();
        processName = fullPath;
        return;
    }
    processPath = fullPath.substr(0, cut + 1);
    processName = fullPath.substr(cut + 1);
}

bool SourceIsRemoteAddress(const std::string& ruleClassName) {
    return ruleClassName == "Isapi" || ruleClassName == "NIPS" || ruleClassName == "apache" ||
           ruleClassName == "http";
}

std::string SecurityEventBatch(int32_t agentId, const SecurityEventData& event) {
    struct Entry {
        std::string name;   // escaped
        std::string value;  // escaped
        bool flag;
    };
    // One entry per value, so a parameter with three values yields three rows. Names and values
    // are escaped once here, and everything below concatenates them as they are.
    std::vector<Entry> entries;
    for (const SecurityEventParameter& parameter : event.parameters) {
        for (const std::string& value : parameter.values) {
            entries.push_back({SqlEscape(parameter.name), SqlEscape(value), parameter.flag});
        }
    }

    std::string ruleClassName;
    std::vector<std::string> directives;
    std::string remoteIpAddr;
    bool remoteFromSource = false;
    // For Class and the address keys the last entry wins; remoteFromSource remembers whether
    // "source" or "source_ip" set the address last.
    for (const Entry& entry : entries) {
        if (entry.name == "Class") {
            ruleClassName = entry.value;
        } else if (entry.name == "directives") {
            directives.push_back(entry.value);
        } else if (entry.name == "source_ip" || entry.name == "source") {
            remoteIpAddr = entry.value;
            remoteFromSource = entry.name == "source";
        }
    }
    const bool sourceIsAddress = SourceIsRemoteAddress(ruleClassName);
    // A "source" value stands for the remote address only for the classes SourceIsRemoteAddress
    // names; otherwise it is dropped here and stored below as an ordinary parameter, while
    // "source_ip" is always kept.
    if (remoteFromSource && !sourceIsAddress) remoteIpAddr.clear();

    // Sorting makes the column independent of arrival order: values "b" and "a" both become "a,b".
    std::sort(directives.begin(), directives.end());
    std::string ruleDirective;
    for (size_t i = 0; i < directives.size(); ++i) {
        if (i != 0) ruleDirective += ',';
        ruleDirective += directives[i];
    }

    std::string processPath;
    std::string processName;
    SplitProcessPath(event.processPath, processPath, processName);

    // Only the fixed text and five integers go into this buffer, well under its size.
    char head[1024];
    std::snprintf(
        head, sizeof head,
        "Insert Into SecurityEvent (AgentID,SignatureID,SeverityLevelID,ReactionTypeID,OperatingMode,"
        "OSUserName,ProcessName,ProcessPath,IncidentTime,RuleClassName,RuleDirective,RemoteIPAddr) "
        "Values (%d,%d,%d,%d,%d,",
        agentId, event.signatureId, event.severityLevelId, event.reactionTypeId, event.operatingMode);
    std::string sql = head;
    sql += QuotedOrNull(event.osUserName) + "," + QuotedOrNull(processName) + "," + QuotedOrNull(processPath);
    // The handler admits only digits, blanks, dashes and colons here; escaping keeps a
    // caller that skipped that check from breaking out of the literal.
    sql += ",'" + SqlEscape(event.incidentTime) + "','" + ruleClassName + "','" + ruleDirective;
    // The apostrophe that closes RuleDirective is part of both alternatives, which also end the
    // statement.
    sql += remoteIpAddr.empty() ? std::string("', NULL);") : "','" + remoteIpAddr + "');";

    // The first parameter takes Scope_Identity() of the SecurityEvent insert. Each later one
    // copies EventId from the parameter row inserted just before, because Scope_Identity() then
    // yields that row's EventParameterId.
    bool first = true;
    for (const Entry& entry : entries) {
        // These three entries already went into SecurityEvent columns.
        if (entry.name == "Class" || entry.name == "directives" || entry.name == "source_ip") continue;
        if (entry.name == "source" && sourceIsAddress) continue;
        sql +=
            "Insert Into SecurityEventParameter "
            "(EventId,EventParameterName,EventParameterValue,ExceptionEnabled) ";
        const char* flag = entry.flag ? "1" : "0";
        if (first) {
            sql += "Values (Scope_Identity(),'" + entry.name + "','" + entry.value + "'," + flag + ");";
            first = false;
        } else {
            sql += "Select EventId,'" + entry.name + "','" + entry.value + "'," + flag +
                   " From SecurityEventParameter Where EventParameterId=Scope_Identity();";
        }
    }
    return sql;
}

std::string FirewallEventStatement(int32_t agentId, const FirewallEventData& event) {
    std::string processPath;
    std::string processName;
    SplitProcessPath(event.processFullPath, processPath, processName);

    std::string localService = "NULL";
    std::string remoteService = "NULL";
    // Services are written only when ipProtocol is at most 1023 and the service is nonzero. For
    // example, protocol 6 with local 80 and remote 0 gives 80 and NULL.
    if (event.ipProtocol <= 1023) {
        if (event.localService != 0) localService = Decimal(event.localService);
        if (event.remoteService != 0) remoteService = Decimal(event.remoteService);
    }
    // Direction 1 is kept; any other value, including 0, is stored as 2.
    const int32_t direction = event.direction == 1 ? 1 : 2;

    // Built without a length limit: the address texts come from the agent and a cut
    // statement would only fail or, worse, store something else.
    std::string sql =
        "INSERT INTO FirewallEvent ( AgentID, FirewallRuleID, OperatingMode, Reaction, IPProtocol, "
        "NonIPProtocol, "
        "Direction, LocalIPAddr, RemoteIPAddr, LocalService, RemoteService, ProcessName, ProcessPath, "
        "IncidentTime "
        ") VALUES ( ";
    sql += Decimal(agentId) + ", " + Decimal(event.firewallRuleId) + ", " + Decimal(event.operatingMode) +
           ", " + Decimal(event.reaction) + ", " + Decimal(event.ipProtocol) + ", " +
           Decimal(event.nonIpProtocol) + ", " + Decimal(direction) + ", '" + SqlEscape(event.localIpAddr) +
           "', '" + SqlEscape(event.remoteIpAddr) + "', " + localService + ", " + remoteService + ",";
    sql += QuotedOrNull(processName) + "," + QuotedOrNull(processPath);
    sql += ",'" + SqlEscape(event.incidentTime) + "')";
    return sql;
}

}  // namespace KorvaneConsole::EventStatements
