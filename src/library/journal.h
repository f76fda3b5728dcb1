// The journal of a library connection. WAL lets a run write while another program reads,
// but it needs a shared-memory index beside the file, which many network shares and FUSE
// or cloud-sync folders cannot hold. There the library falls back to the rollback journal
// instead of failing.
//
// Thread: as SqliteDb; the caller orders the calls.
#pragma once

#include "library/sqlite.h"

namespace marlowen {

// Makes the file of `db` readable before anything else is read from it. A file already in
// WAL mode in a folder that cannot hold the WAL index fails every read; it is then taken in
// exclusive locking mode, on a new connection with `busy_timeout_ms` as its busy wait,
// which needs no index, until choose_journal. Returns true when it was; false when the
// file reads as it is. Throws LibraryError when it cannot be read either
// way (a file that is not a database reads as it is: its check names it).
bool read_without_wal_index_if_needed(SqliteDb& db, int busy_timeout_ms);

// Sets the journal of a library that has passed its checks: WAL where the folder can hold
// its index, else the rollback journal on a new connection, leaving the connection in
// normal locking mode.
// `no_wal_index` says that read_without_wal_index_if_needed found the index unusable.
// Waits up to `busy_timeout_ms` for other programs, who may be switching the same new file.
// Throws LibraryError when no journal can be set.
void choose_journal(SqliteDb& db, bool no_wal_index, int busy_timeout_ms);

}  // namespace marlowen
