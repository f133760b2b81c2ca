#pragma once
// Keeps what this node stored when it takes over the database of its
// redundant peer: its rows are merged into the received file before that
// file replaces the work copy (see SqlDb::Replace).
//
// What is merged, device by device (matched by DevEUI):
// - A device only this node holds is kept with its session, nonces and the
//   profiles it names that the received database lacks.
// - A device both hold keeps the session of the later join: the later
//   session time (`sessions`.`created_at`, written at every join), then the
//   higher join nonce (`nonces`.`app_nonce`, one more at every join), then
//   the higher counters; a full tie keeps the received one. The device row
//   and the DevNonce go with the winning session, the join nonce is the
//   higher of both. Within one session (same DevAddr and keys) each counter
//   is the higher of both. The device ends with exactly one session.
// - Where the two sides gave one DevAddr to different devices, the later
//   join keeps it; the other device keeps its device row and queued
//   downlinks but no session, so it joins again for a free address.
// - A queued downlink that the received database does not hold as it is
//   (same id, device, port, data and time) is added with a new id after the
//   received ones, in this node's order.
// Everything else (statistics, packet history, gateways, profiles,
// policies, application networks, groups) is the received database's.

#include <sqlite3.h>

#include <string>

namespace DatabaseMerge {

// Writes into the database file `receivedFile` the rows of this node's
// database, open on `own` as its main database, that are to be kept (see
// above), in one transaction. `own` is not written; it must not be in a
// transaction and is left as it was found (the file attached and detached
// again). The caller keeps other statements off `own` meanwhile. False, with
// `why`, when the merge failed: `receivedFile` is then as it was.
bool KeepOwnRows(sqlite3* own, const std::string& receivedFile, std::string& why);

}  // namespace DatabaseMerge
