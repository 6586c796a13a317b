-- Functions the server's SQL calls.

-- The identity of the row inserted last on this connection. The event writers chain a
-- parent row and its parameter rows in one batch through it.
-- STABLE lets the planner compute it once per statement (an index probe on the parameter
-- table's key instead of a scan); inside one statement only that statement's own row
-- draws a new identity, after the lookup, so the value is the same either way.
CREATE FUNCTION scope_identity() RETURNS integer
    LANGUAGE sql STABLE
    AS 'SELECT lastval()::integer';

CREATE SCHEMA dbo;

-- Ordering ranks of the firewall rule file: specific services and addresses sort before
-- ranges, ranges before "any". Types without a rank sort last.
CREATE FUNCTION dbo.GetServiceRank(serviceType integer) RETURNS integer
    LANGUAGE sql IMMUTABLE
    AS 'SELECT CASE $1 WHEN 1 THEN 1 WHEN 2 THEN 2 WHEN 0 THEN 3 ELSE 4 END';

CREATE FUNCTION dbo.GetAddressRank(addressType integer) RETURNS integer
    LANGUAGE sql IMMUTABLE
    AS 'SELECT CASE $1 WHEN 1 THEN 1 WHEN 2 THEN 2 WHEN 3 THEN 3 WHEN 0 THEN 4 ELSE 5 END';
