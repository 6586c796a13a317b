-- Empties the database before the schema is loaded again (scripts/db-local reset).
DROP SCHEMA IF EXISTS public CASCADE;
DROP SCHEMA IF EXISTS dbo CASCADE;
CREATE SCHEMA public;
