#pragma once
// The cloud link thread: opens the cloud socket (Clients/CloudLink.h), checks
// in with the cloud connector at once and again whenever more than the
// check-in interval has passed, and sends the queued requests one datagram
// each, in order. A request whose send fails is logged and dropped; nothing
// is retried. Ends when the stop flag is set.

// The thread routine.
void* OrrinThread(void*);
