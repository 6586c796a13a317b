-- Functions the server's SQL calls.

-- scope_identity(): the identity drawn by the last row inserted into an identity table
-- in the current transaction, NULL when there was none. The event writers chain a parent
-- row and its parameter rows in one batch through it.
--
-- Each identity table's row trigger records the new identity transaction-locally. Unlike
-- a bare lastval(), a value left over from an earlier transaction on the same pooled
-- connection can never leak into a later batch: an event whose parent insert found no row
-- (an agent that is gone) fails on its parameter rows instead of attaching them to an
-- unrelated event. Expressions of an INSERT (the parent's identity in EventId, the WHERE
-- of an INSERT ... SELECT) are computed before the new row's trigger runs, so they see the
-- identity of the row inserted before. STABLE lets the planner compute it once per
-- statement and probe the parameter table's key instead of scanning it.
CREATE FUNCTION korvane_record_identity() RETURNS trigger
    LANGUAGE plpgsql
    AS $$
BEGIN
    PERFORM set_config('korvane.scope_identity', to_jsonb(NEW) ->> TG_ARGV[0], true);
    RETURN NEW;
END;
$$;

CREATE FUNCTION scope_identity() RETURNS integer
    LANGUAGE sql STABLE
    AS $$ SELECT NULLIF(current_setting('korvane.scope_identity', true), '')::integer $$;

CREATE TRIGGER SecurityEvent_identity BEFORE INSERT ON SecurityEvent
    FOR EACH ROW EXECUTE FUNCTION korvane_record_identity('eventid');
CREATE TRIGGER SecurityEventParameter_identity BEFORE INSERT ON SecurityEventParameter
    FOR EACH ROW EXECUTE FUNCTION korvane_record_identity('eventparameterid');
CREATE TRIGGER SystemEvent_identity BEFORE INSERT ON SystemEvent
    FOR EACH ROW EXECUTE FUNCTION korvane_record_identity('eventid');
CREATE TRIGGER SystemEventParameter_identity BEFORE INSERT ON SystemEventParameter
    FOR EACH ROW EXECUTE FUNCTION korvane_record_identity('eventparameterid');
CREATE TRIGGER NotifyServer_identity BEFORE INSERT ON NotifyServer
    FOR EACH ROW EXECUTE FUNCTION korvane_record_identity('id');
CREATE TRIGGER FirewallEvent_identity BEFORE INSERT ON FirewallEvent
    FOR EACH ROW EXECUTE FUNCTION korvane_record_identity('firewalleventid');

CREATE SCHEMA dbo;

-- Ordering ranks of the firewall rule file: specific services and addresses sort before
-- ranges, ranges before "any". Types without a rank sort last.
CREATE FUNCTION dbo.GetServiceRank(serviceType integer) RETURNS integer
    LANGUAGE sql IMMUTABLE
    AS 'SELECT CASE $1 WHEN 1 THEN 1 WHEN 2 THEN 2 WHEN 0 THEN 3 ELSE 4 END';

CREATE FUNCTION dbo.GetAddressRank(addressType integer) RETURNS integer
    LANGUAGE sql IMMUTABLE
    AS 'SELECT CASE $1 WHEN 1 THEN 1 WHEN 2 THEN 2 WHEN 3 THEN 3 WHEN 0 THEN 4 ELSE 5 END';
