#!/bin/sh
# Run once by Patroni on the first primary, right after initdb, with the
# superuser's connection string as its last argument: the collectors' role
# (no superuser; its password is set by bootstrap.users right after) and
# their database, which the role owns so that the collectors create and
# migrate their own schema. Standbys get both by replication.
set -eu
exec psql -X -q -v ON_ERROR_STOP=1 -d "$1" \
  -c "CREATE ROLE kelvra LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE" \
  -c "CREATE DATABASE kelvra OWNER kelvra ENCODING 'UTF8' LC_COLLATE 'C' LC_CTYPE 'C' TEMPLATE template0"
