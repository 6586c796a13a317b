/*
 * Builds the catalog of mapped tables. Each Add call registers one row type with every column's
 * ODBC C target type, SQL data type, position and length, then its key columns as identities.
 * After all row types exist, the constructor adds the one-to-many relationships from Exception and
 * TrustedApp to their part tables, joined on the column both share. It then fills m_registry with
 * one session-less persistent object for each of six row types. The destructor empties m_registry
 * before calling Clear, so those objects are destroyed while the row types they were built from
 * still exist.
 */
#include "database/CSchemaCatalog.h"

#include <sql.h>
#include <sqlext.h>

#include <initializer_list>

namespace KorvaneConsole {

namespace {

// One column's entry in an Add list.
struct Column {
    // Position passed to AddField; every table here numbers its columns from 1 upward.
    int32_t number;
    const char* name;
    // ODBC C type the value is bound as, one of the SQL_C_* aliases below.
    int32_t targetType;
    // SQL type of the column in the database.
    int32_t dataType;
    // Length passed for text columns; 0 for every integer, bit and timestamp column.
    int32_t len;
};

// Short aliases keep each column entry on one line; each holds an ODBC C type constant as int32_t.
constexpr int32_t ULONG = SQL_C_ULONG;
constexpr int32_t BIT = SQL_C_BIT;
constexpr int32_t CHAR = SQL_C_CHAR;
constexpr int32_t STAMP = SQL_C_TYPE_TIMESTAMP;

// Fields are added from the highest position down, then the identity in key order.
void Add(ACatalog& catalog, const char* table, std::initializer_list<Column> columns,
         std::initializer_list<const char*> key) {
    // Every field and identity of the table goes onto the row type that AddRowType returns.
    RowType& row = catalog.AddRowType(table);
    // For Rules this adds RuleText (3), then RuleId (2), then SignatureId (1).
    for (auto it = std::rbegin(columns); it != std::rend(columns); ++it)
        row.AddField(it->name, it->targetType, it->dataType, it->number, it->len);
    // For Rules the identities are SignatureId then RuleId; an empty key list adds none.
    for (const char* name : key) row.AddIdentity(name);
}

}  // namespace

CSchemaCatalog::CSchemaCatalog() {
    // A pure link table: both of its columns make up the key.
    Add(*this, "AgentGroupMember",
        {{1, "AgentGroupId", ULONG, SQL_INTEGER, 0}, {2, "AgentId", ULONG, SQL_INTEGER, 0}},
        {"AgentGroupId", "AgentId"});
    // SignatureAgent2 and SignatureAgentGroup2 share one shape: two ids as the key, plus a deleted
    // flag and a modification timestamp.
    Add(*this, "SignatureAgent2",
        {{1, "AgentId", ULONG, SQL_INTEGER, 0},
         {2, "SignatureId", ULONG, SQL_INTEGER, 0},
         {3, "Deleted", BIT, SQL_BIT, 0},
         {4, "LastModifiedDate", STAMP, SQL_TYPE_TIMESTAMP, 0}},
        {"AgentId", "SignatureId"});
    Add(*this, "SignatureAgentGroup2",
        {{1, "AgentGroupId", ULONG, SQL_INTEGER, 0},
         {2, "SignatureId", ULONG, SQL_INTEGER, 0},
         {3, "Deleted", BIT, SQL_BIT, 0},
         {4, "LastModifiedDate", STAMP, SQL_TYPE_TIMESTAMP, 0}},
        {"AgentGroupId", "SignatureId"});
    // RuleText is the one text column, bound as char with length 3200.
    Add(*this, "Rules",
        {{1, "SignatureId", ULONG, SQL_INTEGER, 0},
         {2, "RuleId", ULONG, SQL_INTEGER, 0},
         {3, "RuleText", CHAR, SQL_VARCHAR, 3200}},
        {"SignatureId", "RuleId"});
    Add(*this, "Signature",
        {{1, "SignatureId", ULONG, SQL_INTEGER, 0}, {2, "SignatureTypeId", ULONG, SQL_INTEGER, 0}},
        {"SignatureId"});
    // Agent's 27 columns are added from 27 down to 1. Its TINYINT state and mode columns are bound
    // as C unsigned long, like its INTEGER columns.
    Add(*this, "Agent",
        {{1, "AgentId", ULONG, SQL_INTEGER, 0},
         {2, "AgentName", CHAR, SQL_VARCHAR, 73},
         {3, "ComputerName", CHAR, SQL_LONGVARCHAR, 63},
         {4, "AgentState", ULONG, SQL_TINYINT, 0},
         {5, "RequestedAgentState", ULONG, SQL_TINYINT, 0},
         {6, "IPSOpMode", ULONG, SQL_TINYINT, 0},
         {7, "IPSRequestedOpMode", ULONG, SQL_TINYINT, 0},
         {8, "FirewallOpMode", ULONG, SQL_TINYINT, 0},
         {9, "FirewallRequestedOpMode", ULONG, SQL_TINYINT, 0},
         {10, "HIPSStatus", BIT, SQL_BIT, 0},
         {11, "HIPSRequestedStatus", BIT, SQL_BIT, 0},
         {12, "NIPSStatus", BIT, SQL_BIT, 0},
         {13, "NIPSRequestedStatus", BIT, SQL_BIT, 0},
         {14, "FirewallStatus", BIT, SQL_BIT, 0},
         {15, "FirewallRequestedStatus", BIT, SQL_BIT, 0},
         {16, "VersionDeployGroupId", ULONG, SQL_INTEGER, 0},
         {17, "IP", CHAR, SQL_VARCHAR, 50},
         {18, "LastConnectionTime", ULONG, SQL_INTEGER, 0},
         {19, "UpTime", ULONG, SQL_INTEGER, 0},
         {20, "VersionId", ULONG, SQL_INTEGER, 0},
         {21, "IsDeleted", BIT, SQL_BIT, 0},
         {22, "UdpPort", ULONG, SQL_INTEGER, 0},
         {23, "AgentPackageTypeId", ULONG, SQL_INTEGER, 0},
         {24, "LastRulesUID", ULONG, SQL_INTEGER, 0},
         {25, "ConfigModifiedOn", ULONG, SQL_INTEGER, 0},
         {26, "InstallTypeId", ULONG, SQL_INTEGER, 0},
         {27, "IsFWNIPSEnabled", BIT, SQL_BIT, 0}},
        {"AgentId"});
    // Exception is the parent of the five part tables linked to it further down by ExceptionId.
    Add(*this, "Exception",
        {{1, "ExceptionId", ULONG, SQL_INTEGER, 0},
         {2, "IncludeAllOSGroups", BIT, SQL_BIT, 0},
         {3, "IncludeAllProcesses", BIT, SQL_BIT, 0},
         {4, "IncludeAllSignatures", BIT, SQL_BIT, 0}},
        {"ExceptionId"});
    Add(*this, "ExceptionSignature",
        {{1, "ExceptionId", ULONG, SQL_INTEGER, 0}, {2, "SignatureId", ULONG, SQL_INTEGER, 0}},
        {"ExceptionId", "SignatureId"});
    // The key includes the Process text, so one exception may list many processes but not the same
    // one twice.
    Add(*this, "ExceptionProcess",
        {{1, "ExceptionId", ULONG, SQL_INTEGER, 0}, {2, "Process", CHAR, SQL_VARCHAR, 1280}},
        {"ExceptionId", "Process"});
    // TrustedApp has only its id column; its processes live in TrustedAppProcess.
    Add(*this, "TrustedApp", {{1, "TrustedAppId", ULONG, SQL_INTEGER, 0}}, {"TrustedAppId"});
    Add(*this, "TrustedAppProcess",
        {{1, "TrustedAppId", ULONG, SQL_INTEGER, 0}, {2, "Process", CHAR, SQL_VARCHAR, 1280}},
        {"TrustedAppId", "Process"});
    Add(*this, "OSGroup",
        {{1, "OSGroupId", ULONG, SQL_INTEGER, 0},
         {2, "DomainId", ULONG, SQL_INTEGER, 0},
         {3, "OSGroupName", CHAR, SQL_VARCHAR, 256},
         {4, "OSGroupSid", CHAR, SQL_VARCHAR, 100}},
        {"OSGroupId"});
    Add(*this, "ExceptionParameter",
        {{1, "ExceptionId", ULONG, SQL_INTEGER, 0},
         {2, "ExceptionParameterName", CHAR, SQL_VARCHAR, 50},
         {3, "ExceptionParameterValue", CHAR, SQL_VARCHAR, 1024}},
        {"ExceptionId", "ExceptionParameterName"});
    Add(*this, "ExceptionOSUser",
        {{1, "ExceptionId", ULONG, SQL_INTEGER, 0}, {2, "OSUserName", CHAR, SQL_VARCHAR, 256}},
        {"ExceptionId", "OSUserName"});
    Add(*this, "ExceptionLocalOSGroup",
        {{1, "ExceptionId", ULONG, SQL_INTEGER, 0}, {2, "LocalOSGroupName", CHAR, SQL_VARCHAR, 256}},
        {"ExceptionId", "LocalOSGroupName"});
    Add(*this, "VersionDeployGroup",
        {{1, "VersionDeployGroupId", ULONG, SQL_INTEGER, 0},
         {2, "VersionDeployGroupName", CHAR, SQL_VARCHAR, 0},
         {3, "VersionId", ULONG, SQL_INTEGER, 0}},
        {"VersionDeployGroupId"});
    Add(*this, "Version",
        {{1, "VersionId", ULONG, SQL_INTEGER, 0},
         {2, "VersionName", CHAR, SQL_VARCHAR, 0},
         {3, "VersionSize", ULONG, SQL_INTEGER, 0}},
        {"VersionId"});
    // AgentPreference is given an empty key list, so its row type gets no identity.
    Add(*this, "AgentPreference",
        {{1, "HeartbeatFrequency", ULONG, SQL_INTEGER, 0},
         {2, "InitialIPSOperatingMode", ULONG, SQL_TINYINT, 0},
         {3, "InitialFWOperatingMode", ULONG, SQL_TINYINT, 0},
         {4, "InitialHIPSStatus", ULONG, SQL_TINYINT, 0},
         {5, "InitialNIPSStatus", ULONG, SQL_TINYINT, 0},
         {6, "InitialFWStatus", ULONG, SQL_TINYINT, 0},
         {7, "IsManualHeartbeat", BIT, SQL_BIT, 0},
         {8, "IsManualMaxEventLatency", BIT, SQL_BIT, 0},
         {9, "IsServerTriggerEnabled", BIT, SQL_BIT, 0},
         {10, "RecommendedHeartbeatFrequency", ULONG, SQL_INTEGER, 0},
         {11, "MaxEventLatency", ULONG, SQL_INTEGER, 0},
         {12, "RecommendedMaxEventLatency", ULONG, SQL_INTEGER, 0},
         {13, "OSGroupRefreshRate", ULONG, SQL_INTEGER, 0}},
        {});
    Add(*this, "Policy",
        {{1, "PolicyId", ULONG, SQL_INTEGER, 0},
         {2, "IsEnabled", BIT, SQL_BIT, 0},
         {3, "IncludeAllOSGroups", BIT, SQL_BIT, 0},
         {4, "ReactionHigh", ULONG, SQL_INTEGER, 0},
         {5, "ReactionInfo", ULONG, SQL_INTEGER, 0},
         {6, "ReactionLow", ULONG, SQL_INTEGER, 0},
         {7, "ReactionMedium", ULONG, SQL_INTEGER, 0}},
        {"PolicyId"});
    Add(*this, "SignatureSeverityLevel",
        {{1, "SignatureId", ULONG, SQL_INTEGER, 0},
         {2, "AgentGroupId", ULONG, SQL_INTEGER, 0},
         {3, "SeverityLevelId", ULONG, SQL_INTEGER, 0}},
        {"SignatureId", "AgentGroupId"});
    // NotifyServer is keyed by its own Id, not by AgentId, so one agent may have several rows.
    Add(*this, "NotifyServer",
        {{1, "Id", ULONG, SQL_INTEGER, 0},
         {2, "AgentId", ULONG, SQL_INTEGER, 0},
         {3, "NotifyServerTypeId", ULONG, SQL_INTEGER, 0},
         {4, "IsRead", BIT, SQL_BIT, 0},
         {5, "IsInformed", BIT, SQL_BIT, 0}},
        {"Id"});
    Add(*this, "AgentPackageType",
        {{1, "AgentPackageTypeId", ULONG, SQL_INTEGER, 0}, {2, "SignatureTypeId", ULONG, SQL_INTEGER, 0}},
        {"AgentPackageTypeId"});
    Add(*this, "InstallType", {{1, "InstallTypeId", ULONG, SQL_INTEGER, 0}}, {"InstallTypeId"});
    // FirewallRule's 19 columns include DefinitionDate, which is bound as an ODBC timestamp.
    Add(*this, "FirewallRule",
        {{1, "FirewallRuleID", ULONG, SQL_INTEGER, 0},
         {2, "RuleName", CHAR, SQL_VARCHAR, 50},
         {3, "DefinitionDate", STAMP, SQL_TYPE_TIMESTAMP, 0},
         {4, "IsEnabled", BIT, SQL_BIT, 0},
         {5, "AccessLevel", ULONG, SQL_INTEGER, 0},
         {6, "Reaction", ULONG, SQL_INTEGER, 0},
         {7, "Direction", ULONG, SQL_INTEGER, 0},
         {8, "IPProtocol", ULONG, SQL_INTEGER, 0},
         {9, "NonIPProtocol", ULONG, SQL_INTEGER, 0},
         {10, "RemoteAddrType", ULONG, SQL_INTEGER, 0},
         {11, "RemoteIPAddr", CHAR, SQL_VARCHAR, 256},
         {12, "LocalServiceType", ULONG, SQL_INTEGER, 0},
         {13, "LocalService", CHAR, SQL_VARCHAR, 30},
         {14, "RemoteServiceType", ULONG, SQL_INTEGER, 0},
         {15, "RemoteService", CHAR, SQL_VARCHAR, 30},
         {16, "Process", CHAR, SQL_VARCHAR, 1280},
         {17, "RuleType", ULONG, SQL_INTEGER, 0},
         {18, "TimeInterval", ULONG, SQL_INTEGER, 0},
         {19, "IsLogEnabled", BIT, SQL_BIT, 0}},
        {"FirewallRuleID"});

    // Each pair names the parent's column and the child's column; both use the same name here.
    const std::pair<const char*, const char*> exceptionJoin[] = {{"ExceptionId", "ExceptionId"}};
    const std::pair<const char*, const char*> trustedAppJoin[] = {{"TrustedAppId", "TrustedAppId"}};
    // Each call passes the relationship kind, the parent table, the child table, the count of join
    // pairs (1) and the pairs.
    AddRelationship(oneToMany, "Exception", "ExceptionProcess", 1, exceptionJoin);
    AddRelationship(oneToMany, "Exception", "ExceptionSignature", 1, exceptionJoin);
    AddRelationship(oneToMany, "Exception", "ExceptionParameter", 1, exceptionJoin);
    AddRelationship(oneToMany, "Exception", "ExceptionLocalOSGroup", 1, exceptionJoin);
    AddRelationship(oneToMany, "Exception", "ExceptionOSUser", 1, exceptionJoin);
    AddRelationship(oneToMany, "TrustedApp", "TrustedAppProcess", 1, trustedAppJoin);

    // Each entry is keyed by what Find returns for the table and built with no session from what
    // Get returns for it.
    m_registry[Find("Agent")] = std::make_unique<CAgentRow>(nullptr, Get("Agent"));
    m_registry[Find("AgentPreference")] =
        std::make_unique<CAgentPreferenceRow>(nullptr, Get("AgentPreference"));
    m_registry[Find("Policy")] = std::make_unique<CPolicyRow>(nullptr, Get("Policy"));
    m_registry[Find("Signature")] = std::make_unique<CSignatureRow>(nullptr, Get("Signature"));
    m_registry[Find("AgentPackageType")] =
        std::make_unique<CAgentPackageTypeRow>(nullptr, Get("AgentPackageType"));
    m_registry[Find("FirewallRule")] = std::make_unique<CFirewallRuleRow>(nullptr, Get("FirewallRule"));
}

// Clearing the registry first destroys its objects before Clear empties the row types they
// reference.
CSchemaCatalog::~CSchemaCatalog() {
    m_registry.clear();
    Clear();
}

}  // namespace KorvaneConsole
