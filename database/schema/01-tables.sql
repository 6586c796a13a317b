-- Tables of the Korvane management database on PostgreSQL.
--
-- Names are written unquoted so that PostgreSQL folds them to lower case and the
-- server's mixed-case SQL texts find them. BIT and TINYINT columns are smallint (so that
-- IsEnabled=1 compares), LONGVARCHAR is text, TIMESTAMP is timestamp(0); identity columns
-- are filled by the database and read back through scope_identity() (02-functions.sql).
-- The file is loaded into an empty database; 00-reset.sql empties one first.

CREATE TABLE Version (
    VersionId            integer      NOT NULL PRIMARY KEY,
    VersionName          varchar(119),
    VersionSize          integer
);

CREATE TABLE VersionDeployGroup (
    VersionDeployGroupId   integer      NOT NULL PRIMARY KEY,
    VersionDeployGroupName varchar(119),
    VersionId              integer
);

CREATE TABLE AgentVersion (
    FileName            varchar(260) NOT NULL,
    VersionId           integer      NOT NULL,
    AgentPackageTypeID  integer      NOT NULL,
    PRIMARY KEY (VersionId, AgentPackageTypeID)
);

CREATE TABLE AgentPackageType (
    AgentPackageTypeId  integer NOT NULL PRIMARY KEY,
    SignatureTypeId     integer
);

CREATE TABLE InstallType (
    InstallTypeId       integer NOT NULL PRIMARY KEY
);

-- The server chooses AgentId itself (highest in use plus one): no identity here.
-- VersionId refers to Version: an update naming a withdrawn version is refused with a
-- class-23 state, and the server retries it with VersionId NULL.
CREATE TABLE Agent (
    AgentId                 integer      NOT NULL PRIMARY KEY,
    AgentName               varchar(100),
    ComputerName            text,
    AgentState              smallint     NOT NULL DEFAULT 0,
    RequestedAgentState     smallint     NOT NULL DEFAULT 1,
    IPSOpMode               smallint,
    IPSRequestedOpMode      smallint,
    FirewallOpMode          smallint,
    FirewallRequestedOpMode smallint,
    HIPSStatus              smallint,
    HIPSRequestedStatus     smallint,
    NIPSStatus              smallint,
    NIPSRequestedStatus     smallint,
    FirewallStatus          smallint,
    FirewallRequestedStatus smallint,
    VersionDeployGroupId    integer,
    IP                      varchar(50),
    LastConnectionTime      integer,
    UpTime                  integer,
    VersionId               integer      REFERENCES Version (VersionId),
    IsDeleted               smallint     NOT NULL DEFAULT 0,
    UdpPort                 integer,
    AgentPackageTypeId      integer,
    LastRulesUID            integer,
    ConfigModifiedOn        integer,
    InstallTypeId           integer,
    IsFWNIPSEnabled         smallint,
    _versionNo              integer      NOT NULL DEFAULT 0
);
CREATE INDEX Agent_IsDeleted ON Agent (IsDeleted);

CREATE TABLE AgentGroupMember (
    AgentGroupId        integer NOT NULL,
    AgentId             integer NOT NULL,
    PRIMARY KEY (AgentGroupId, AgentId)
);
CREATE INDEX AgentGroupMember_AgentId ON AgentGroupMember (AgentId);

CREATE TABLE AgentApplication (
    AgentID             integer  NOT NULL,
    IsActive            smallint NOT NULL DEFAULT 0,
    Application         text
);
CREATE INDEX AgentApplication_AgentID ON AgentApplication (AgentID);

CREATE TABLE AgentPreference (
    HeartbeatFrequency            integer,
    InitialIPSOperatingMode       smallint,
    InitialFWOperatingMode        smallint,
    InitialHIPSStatus             smallint,
    InitialNIPSStatus             smallint,
    InitialFWStatus               smallint,
    IsManualHeartbeat             smallint,
    IsManualMaxEventLatency       smallint,
    IsServerTriggerEnabled        smallint,
    RecommendedHeartbeatFrequency integer,
    MaxEventLatency               integer,
    RecommendedMaxEventLatency    integer,
    OSGroupRefreshRate            integer
);

CREATE TABLE Signature (
    SignatureId            integer   NOT NULL PRIMARY KEY,
    SignatureTypeId        integer,
    Verified               smallint  NOT NULL DEFAULT 0,
    LastModifiedOn         timestamp(0),
    DefaultSeverityLevelId integer,
    IsNetworkSignature     smallint  NOT NULL DEFAULT 0,
    AccessLevel            integer   NOT NULL DEFAULT 0,
    IsLogEnabled           smallint  NOT NULL DEFAULT 1
);

CREATE TABLE Rules (
    SignatureId         integer NOT NULL,
    RuleId              integer NOT NULL,
    RuleText            varchar(3200),
    PRIMARY KEY (SignatureId, RuleId)
);

CREATE TABLE SignatureAgent2 (
    AgentId             integer  NOT NULL,
    SignatureId         integer  NOT NULL,
    Deleted             smallint NOT NULL DEFAULT 0,
    LastModifiedDate    timestamp(0),
    PRIMARY KEY (AgentId, SignatureId)
);

CREATE TABLE SignatureAgentGroup2 (
    AgentGroupId        integer  NOT NULL,
    SignatureId         integer  NOT NULL,
    Deleted             smallint NOT NULL DEFAULT 0,
    LastModifiedDate    timestamp(0),
    PRIMARY KEY (AgentGroupId, SignatureId)
);

CREATE TABLE SignatureSeverityLevel (
    SignatureId         integer NOT NULL,
    AgentGroupId        integer NOT NULL,
    SeverityLevelId     integer,
    PRIMARY KEY (SignatureId, AgentGroupId)
);

CREATE TABLE SignatureExtAgent (
    SignatureID         integer NOT NULL,
    AgentID             integer NOT NULL,
    PRIMARY KEY (SignatureID, AgentID)
);

CREATE TABLE Policy (
    PolicyId            integer  NOT NULL PRIMARY KEY,
    IsEnabled           smallint NOT NULL DEFAULT 1,
    IncludeAllOSGroups  smallint NOT NULL DEFAULT 0,
    ReactionHigh        integer,
    ReactionInfo        integer,
    ReactionLow         integer,
    ReactionMedium      integer
);

CREATE TABLE PolicyAgentGroup (
    PolicyId            integer NOT NULL,
    AgentGroupId        integer NOT NULL,
    PRIMARY KEY (PolicyId, AgentGroupId)
);

CREATE TABLE PolicyOSGroup (
    PolicyId            integer NOT NULL,
    OSGroupID           integer NOT NULL,
    PRIMARY KEY (PolicyId, OSGroupID)
);

CREATE TABLE PolicyExtAgent (
    PolicyId            integer NOT NULL,
    AgentID             integer NOT NULL,
    PRIMARY KEY (PolicyId, AgentID)
);

CREATE TABLE OSGroup (
    OSGroupId           integer NOT NULL PRIMARY KEY,
    DomainId            integer,
    OSGroupName         varchar(256),
    OSGroupSid          varchar(100)
);

CREATE TABLE Exception (
    ExceptionId          integer  NOT NULL PRIMARY KEY,
    IncludeAllOSGroups   smallint NOT NULL DEFAULT 0,
    IncludeAllProcesses  smallint NOT NULL DEFAULT 0,
    IncludeAllSignatures smallint NOT NULL DEFAULT 0,
    IsEnabled            smallint NOT NULL DEFAULT 1
);

CREATE TABLE ExceptionSignature (
    ExceptionId         integer NOT NULL,
    SignatureId         integer NOT NULL,
    PRIMARY KEY (ExceptionId, SignatureId)
);

CREATE TABLE ExceptionProcess (
    ExceptionId         integer NOT NULL,
    Process             varchar(1280) NOT NULL,
    PRIMARY KEY (ExceptionId, Process)
);

CREATE TABLE ExceptionParameter (
    ExceptionId             integer     NOT NULL,
    ExceptionParameterName  varchar(50) NOT NULL,
    ExceptionParameterValue varchar(1024),
    PRIMARY KEY (ExceptionId, ExceptionParameterName)
);

CREATE TABLE ExceptionOSUser (
    ExceptionId         integer      NOT NULL,
    OSUserName          varchar(256) NOT NULL,
    PRIMARY KEY (ExceptionId, OSUserName)
);

CREATE TABLE ExceptionLocalOSGroup (
    ExceptionId         integer      NOT NULL,
    LocalOSGroupName    varchar(256) NOT NULL,
    PRIMARY KEY (ExceptionId, LocalOSGroupName)
);

CREATE TABLE ExceptionGlobalOSGroup (
    ExceptionID         integer NOT NULL,
    GlobalOSGroupID     integer NOT NULL,
    PRIMARY KEY (ExceptionID, GlobalOSGroupID)
);

CREATE TABLE ExceptionAgent (
    ExceptionId         integer NOT NULL,
    AgentId             integer NOT NULL,
    PRIMARY KEY (ExceptionId, AgentId)
);

CREATE TABLE ExceptionAgentGroup (
    ExceptionId         integer NOT NULL,
    AgentGroupId        integer NOT NULL,
    PRIMARY KEY (ExceptionId, AgentGroupId)
);

CREATE TABLE ExceptionExtAgent (
    ExceptionId         integer NOT NULL,
    AgentId             integer NOT NULL,
    PRIMARY KEY (ExceptionId, AgentId)
);

CREATE TABLE ExceptionAltSignature (
    ExceptionID         integer NOT NULL,
    SignatureID         integer NOT NULL,
    PRIMARY KEY (ExceptionID, SignatureID)
);

CREATE TABLE TrustedApp (
    TrustedAppId        integer  NOT NULL PRIMARY KEY,
    IsEnabled           smallint NOT NULL DEFAULT 1
);

CREATE TABLE TrustedAppProcess (
    TrustedAppId        integer       NOT NULL,
    Process             varchar(1280) NOT NULL,
    PRIMARY KEY (TrustedAppId, Process)
);

CREATE TABLE TrustedAppAgent (
    TrustedAppId        integer NOT NULL,
    AgentId             integer NOT NULL,
    PRIMARY KEY (TrustedAppId, AgentId)
);

CREATE TABLE TrustedAppAgentGroup (
    TrustedAppId        integer NOT NULL,
    AgentGroupId        integer NOT NULL,
    PRIMARY KEY (TrustedAppId, AgentGroupId)
);

CREATE TABLE FirewallRule (
    FirewallRuleID      integer  NOT NULL PRIMARY KEY,
    RuleName            varchar(50),
    DefinitionDate      timestamp(0),
    IsEnabled           smallint NOT NULL DEFAULT 1,
    AccessLevel         integer,
    Reaction            integer,
    Direction           integer,
    IPProtocol          integer,
    NonIPProtocol       integer,
    RemoteAddrType      integer,
    RemoteIPAddr        varchar(256),
    LocalServiceType    integer,
    LocalService        varchar(30),
    RemoteServiceType   integer,
    RemoteService       varchar(30),
    Process             varchar(1280),
    RuleType            integer,
    TimeInterval        integer,
    IsLogEnabled        smallint NOT NULL DEFAULT 1
);

CREATE TABLE FirewallRuleExtAgent (
    FirewallRuleId      integer NOT NULL,
    AgentId             integer NOT NULL,
    PRIMARY KEY (FirewallRuleId, AgentId)
);

-- Written by the console, polled by the server.
CREATE TABLE NotifyServer (
    Id                  integer  GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
    AgentId             integer,
    NotifyServerTypeId  integer  NOT NULL,
    IsRead              smallint NOT NULL DEFAULT 0,
    IsInformed          smallint NOT NULL DEFAULT 0
);
CREATE INDEX NotifyServer_AgentId ON NotifyServer (AgentId);

CREATE TABLE InstantUpdateParameters (
    Path                     varchar(1024),
    CheckForUpgradeIndicator smallint NOT NULL DEFAULT 0,
    DayOfTheWeek             integer  NOT NULL DEFAULT 1,
    UpgradeTime              varchar(20)
);

-- Event tables.
CREATE TABLE SecurityEvent (
    EventId             integer GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
    AgentID             integer NOT NULL,
    SignatureID         integer REFERENCES Signature (SignatureId),
    SeverityLevelID     integer,
    ReactionTypeID      integer,
    OperatingMode       integer,
    OSUserName          varchar(256),
    ProcessName         varchar(1024),
    ProcessPath         varchar(2048),
    IncidentTime        timestamp(0),
    RuleClassName       varchar(256),
    RuleDirective       text,
    RemoteIPAddr        varchar(256)
);

CREATE TABLE SecurityEventParameter (
    EventId             integer NOT NULL REFERENCES SecurityEvent (EventId),
    EventParameterId    integer GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
    EventParameterName  varchar(256),
    EventParameterValue text,
    ExceptionEnabled    smallint NOT NULL DEFAULT 0
);

CREATE TABLE FirewallEvent (
    FirewallEventId     integer GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
    AgentID             integer NOT NULL,
    FirewallRuleID      integer,
    OperatingMode       integer,
    Reaction            integer,
    IPProtocol          integer,
    NonIPProtocol       integer,
    Direction           integer,
    LocalIPAddr         varchar(64),
    RemoteIPAddr        varchar(64),
    LocalService        integer,
    RemoteService       integer,
    ProcessName         varchar(1024),
    ProcessPath         varchar(2048),
    IncidentTime        timestamp(0)
);

CREATE TABLE SystemEvent (
    EventId             integer GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
    SystemEventTypeID   integer NOT NULL,
    EventSource         varchar(256),
    AgentId             integer,
    EventTime           timestamp(0) NOT NULL DEFAULT localtimestamp(0)
);

CREATE TABLE SystemEventParameter (
    EventId             integer NOT NULL REFERENCES SystemEvent (EventId),
    EventParameterId    integer GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
    EventParameterName  varchar(256),
    EventParameterValue text
);
