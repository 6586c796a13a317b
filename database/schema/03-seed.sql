-- The rows a new installation needs before the first agent registers.
INSERT INTO AgentPreference (HeartbeatFrequency, InitialIPSOperatingMode, InitialFWOperatingMode,
    InitialHIPSStatus, InitialNIPSStatus, InitialFWStatus, IsManualHeartbeat, IsManualMaxEventLatency,
    IsServerTriggerEnabled, RecommendedHeartbeatFrequency, MaxEventLatency, RecommendedMaxEventLatency,
    OSGroupRefreshRate)
VALUES (10, 1, 1, 1, 0, 0, 0, 0, 1, 10, 5, 5, 0);

-- Version 0 stands for "no known version": an agent reporting a version the database does
-- not know is registered with it (Agent.VersionId refers to Version).
INSERT INTO Version (VersionId, VersionName, VersionSize) VALUES (0, 'None', 0);

INSERT INTO VersionDeployGroup (VersionDeployGroupId, VersionDeployGroupName, VersionId)
VALUES (1, 'Default', 0);

INSERT INTO InstallType (InstallTypeId) VALUES (1), (2), (9), (10);

-- Package type -> signature type of the rules its agents receive.
INSERT INTO AgentPackageType (AgentPackageTypeId, SignatureTypeId) VALUES (1, 1), (2, 2), (3, 3);

INSERT INTO InstantUpdateParameters (Path, CheckForUpgradeIndicator, DayOfTheWeek, UpgradeTime)
VALUES ('/Download', 0, 1, '02:30:00');
