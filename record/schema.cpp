// The production record's schema, as SQLite holds it.
//
// burns: one row per press of the burn button that got past the selection and serial checks.
//   id               INTEGER PRIMARY KEY  order of insertion; "newest first" is id descending, and
//                                         paging goes by id, so no page needs an OFFSET scan
//   uuid             TEXT UNIQUE          the burn's identity outside this file
//   started_at       TEXT                 local time with milliseconds and UTC offset; indexed, and
//                                         compared as text against a local date ("since", today)
//   ended_at         TEXT NULL            NULL while in progress and for interrupted burns
//   station          TEXT                 host name ":" station folder
//   program_version, operator, os_user, model, firmware        TEXT
//   firmware_size    INTEGER
//   firmware_sha256  TEXT
//   params_flashed   INTEGER 0/1
//   params_sha256    TEXT                 '' without a parameter image
//   chip_id          TEXT                 '' until the probe read it; indexed
//   serial           INTEGER              indexed
//   encoded_id       TEXT                 '' until the server answered
//   outcome          TEXT                 in-progress, verified, not-verified, flash-failed,
//                                         id-failed, refused, interrupted
//   failure_step, failure_code, failure_reason, read_back      TEXT, '' when none
//   next_serial      INTEGER NULL
//   serial_used      INTEGER 0/1          the ID image passed its loader run
//   lane             INTEGER              from version 2; rows of version 1 are lane 1
//   probe            TEXT NULL            from version 2: the probe's serial number
//
// attempts: one row per flash loader run, in the order recorded (id); (burn_uuid, image, attempt)
//   is unique.
//   burn_uuid -> burns.uuid, image, attempt (1-3), started_at, duration_ms,
//   result (passed, timed-out, log-error, not-started, exit-status), error_line ('' when none)
//
// migrations: (version, applied_at) of every migration this file went through; the primary key
// makes a second run of one migration fail rather than apply twice. PRAGMA user_version holds
// the current version.
//
// Versions only ever move forward; a released migration is never edited, a new one is added.
#include "record/schema.h"

#include <array>

namespace pelmo::record {
namespace {

constexpr const char* kVersion1 = R"sql(
CREATE TABLE burns (
  id               INTEGER PRIMARY KEY,
  uuid             TEXT NOT NULL UNIQUE,
  started_at       TEXT NOT NULL,
  ended_at         TEXT,
  station          TEXT NOT NULL,
  program_version  TEXT NOT NULL,
  operator         TEXT NOT NULL,
  os_user          TEXT NOT NULL,
  model            TEXT NOT NULL,
  firmware         TEXT NOT NULL,
  firmware_size    INTEGER NOT NULL,
  firmware_sha256  TEXT NOT NULL,
  params_flashed   INTEGER NOT NULL DEFAULT 0,
  params_sha256    TEXT NOT NULL DEFAULT '',
  chip_id          TEXT NOT NULL DEFAULT '',
  serial           INTEGER NOT NULL,
  encoded_id       TEXT NOT NULL DEFAULT '',
  outcome          TEXT NOT NULL,
  failure_step     TEXT NOT NULL DEFAULT '',
  failure_code     TEXT NOT NULL DEFAULT '',
  failure_reason   TEXT NOT NULL DEFAULT '',
  read_back        TEXT NOT NULL DEFAULT '',
  next_serial      INTEGER,
  serial_used      INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX burns_serial ON burns(serial);
CREATE INDEX burns_chip_id ON burns(chip_id);
CREATE INDEX burns_started_at ON burns(started_at);
CREATE TABLE attempts (
  id           INTEGER PRIMARY KEY,
  burn_uuid    TEXT NOT NULL REFERENCES burns(uuid),
  image        TEXT NOT NULL,
  attempt      INTEGER NOT NULL,
  started_at   TEXT NOT NULL,
  duration_ms  INTEGER NOT NULL,
  result       TEXT NOT NULL,
  error_line   TEXT NOT NULL DEFAULT '',
  UNIQUE (burn_uuid, image, attempt)
);
CREATE TABLE migrations (
  version     INTEGER PRIMARY KEY,
  applied_at  TEXT NOT NULL
);
)sql";

// Lanes: several units at once on one station, each behind its own probe.
constexpr const char* kVersion2 = R"sql(
ALTER TABLE burns ADD COLUMN lane INTEGER NOT NULL DEFAULT 1;
ALTER TABLE burns ADD COLUMN probe TEXT;
)sql";

constexpr std::array<Migration, 2> kMigrations{{{1, kVersion1}, {2, kVersion2}}};

}  // namespace

std::span<const Migration> Migrations() { return kMigrations; }

}  // namespace pelmo::record
