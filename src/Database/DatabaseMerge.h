#pragma once
// Keeps what this node stored when it takes over the database of its
// redundant peer: its rows are merged into the received file before that
// file replaces the work copy (see SqlDb::Replace).
//
// What is merged, device by device (matched by DevEUI):
// - A device only this node holds is kept with its session, nonces and the
//   profiles it names that the received database lacks.
// - A device both hold keeps the session of the later join whose accept
//   went out: a session whose join accept never went out (marked in
//   `unsent_join_accepts`, below) ranks below one whose accept did; then,
//   when both sides answered one request in time (the same DevNonce, heard
//   within 2 s on the two clocks, `join_accept_windows` below), the session
//   of the accept in the earlier window, the one the device took, ranks
//   first; then the later session time (`sessions`.`created_at`, written at every join), then
//   the higher join nonce (`nonces`.`app_nonce`, one more at every join), then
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
// - The marks of the sessions kept from this node go with them.
// Everything else (statistics, packet history, gateways, profiles,
// policies, application networks, groups) is the received database's.
//
// `unsent_join_accepts` (device_eui, fnwk_sint_key): one row per device
// whose stored session, named by its network session key, never had its
// join accept sent (the accept came too late for the device's windows). A row
// whose key is not that of the device's session says nothing. The table is
// made when the first mark is written; a database without it (one of the
// last version, which neither reads nor writes it) marks no session.
//
// `join_accept_windows` (device_eui, fnwk_sint_key, dev_nonce, heard_at,
// rx_window): one row per device, the window that the accept of its stored
// session (named by its key, as above) was planned into, and the request it
// answers: its DevNonce and when it reached the node (ms since 1970, the
// node's clock). Made when the first row is written, like the marks.

#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "Lora/EUI.h"

class SqlDb;

namespace DatabaseMerge {

// Marks the session of `devEui` with the network session key
// `networkKeyText` (32 hex digits) as one whose join accept never went out.
// False when it could not be written (logged).
bool MarkJoinAcceptUnsent(SqlDb& db, const Lora::EUI& devEui, const std::string& networkKeyText);

// The window a join accept went into and the request it answers.
struct JoinAcceptWindow {
    uint16_t devNonce = 0;
    // When the request reached the node, ms since 1970.
    uint64_t heardUnixMs = 0;
    // 1 or 2.
    uint8_t rxWindow = 0;
};

// Records the window of the accept of the session of `devEui` with the
// network session key `networkKeyText`. False when it could not be written
// (logged).
bool RecordJoinAcceptWindow(SqlDb& db, const Lora::EUI& devEui, const std::string& networkKeyText,
                            const JoinAcceptWindow& window);

// The accept recorded for that session went in `rxWindow` after all (it
// missed its first window's hand-over). False when it could not be written
// (logged).
bool MoveJoinAcceptWindow(SqlDb& db, const Lora::EUI& devEui, const std::string& networkKeyText, uint8_t rxWindow);

// Writes into the database file `receivedFile` the rows of this node's
// database, open on `own` as its main database, that are to be kept (see
// above), in one transaction. `own` is not written; it must not be in a
// transaction and is left as it was found (the file attached and detached
// again). The caller keeps other statements off `own` meanwhile. False, with
// `why`, when the merge failed: `receivedFile` is then as it was.
bool KeepOwnRows(sqlite3* own, const std::string& receivedFile, std::string& why);

}  // namespace DatabaseMerge
