#pragma once
// The network statistics report, produced by the time thread every 300 s
// while the cloud link and its statistics report are on (the `network`
// section's `orrinEnabled` and `orrinNetworkStats` both the boolean true, and
// a card EUI given): the counts since the previous report and the join
// response times go to the cloud connector and out as the application event
// "network_stats"; then a new period starts. When the report is off nothing
// is reset and the counts keep accumulating.
//
// Each counter is read once: the report carries it less its last-reported
// value (wrapping in 32 bits), and the value read becomes the last-reported
// one, so a count made while the report is under way goes with the next.
// The join response times are taken and emptied in one step.

// One report.
void ReportNetworkStatistics();
