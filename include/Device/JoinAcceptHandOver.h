#pragma once
// The hand-over of a planned join accept to its gateway's forwarder. An
// accept that reaches the forwarder only once its window's air time has come
// (the server was held up between planning it and handing it over: a busy
// CPU, slow storage, a pause) never reaches the device. It counts as not
// sent: logged, counted as dropped (its window's count taken back),
// "down_dropped" published, and its session marked as one whose accept never
// went out, so that a merge with the peer's database ranks it below a
// session the device took. The node keeps that session, as it keeps one
// whose windows passed while the join road worked.
//
// Except DropPlannedJoinAccepts, every call runs under the device's lock.

#include <cstdint>

#include "Gateway/ScheduledTransmissionList.h"

class Device;

// Takes back one count (tx_joins and pkts) of join window `window` (1 or 2)
// that an accept was planned into and will not go out in; a count the
// console reset in between stays at 0.
void TakeBackJoinWindowCount(uint8_t window);

// Whether `entry` is the hand-over of the join accept at the head of the
// device's queue (the accept planned for that entry's window).
bool IsPlannedJoinAccept(const Device& device, const ScheduledTransmission& entry);

// When `entry` is the device's planned join accept and its window's air time
// has come by `nowMs`: the entry's air is given back (`claimed`, the entry's
// handle in the list, is released; null when it has left the list), then an
// RX1 accept goes in RX2 when RX2 can still be reached (JoinAcceptBooking.h),
// else it is dropped as not sent (see above); true either way. Else changes
// nothing. The caller has claimed the entry.
bool DropJoinAcceptPastItsWindow(Device& device, const ScheduledTransmissionList::Handle& claimed,
                                 const ScheduledTransmission& entry, uint64_t nowMs);

// No join accept this node planned and has not handed over yet goes out: it
// stopped serving (a redundant pair's node that hands the service over), or
// it installs its peer's database and reads its lists again. Each is dropped
// as not sent, as one past its window is, the log saying `why`. Takes each
// device's lock and then the list's; called between joins (JoinUnit.h), so
// that no join plans unseen meanwhile.
void DropPlannedJoinAccepts(const char* why);

// A new accept was queued at the head of the device's queue: the accepts of
// its earlier requests still queued behind it leave the queue with their
// planned windows, and their windows' counts are taken back (the device
// asked again and listens for the new one only; an old one would go out at
// the new request's window). The caller holds the device's lock.
void WithdrawEarlierJoinAccepts(Device& device);

// The accept at the head of the device's queue goes nowhere: it leaves the
// queue, the device counts it as dropped, and its session is marked as one
// whose accept never went out.
void DropJoinAccept(Device& device);
