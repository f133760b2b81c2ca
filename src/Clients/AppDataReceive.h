#pragma once
// The application-data downlink port: datagrams "<topic> <payload>" sent to
// 127.0.0.1:appPortDown (default 1786) are handed to HandleAppMessage like the
// MQTT messages of the same topics. Datagrams of 20 bytes or fewer are ignored.

#include <string>

class UdpSocket;

// The application-data downlink socket (bound by AppDataReceive). Besides
// receiving it carries the report of each transmitted downlink to the cloud
// connector.
UdpSocket& AppDataDownSocket();

// Splits one datagram at its first blank into topic and payload (no payload
// without a blank) and hands it on; false when it was too short to count.
bool DispatchAppDatagram(const std::string& datagram);

// The thread routine; ends when the stop flag is set.
void* AppDataReceive(void*);
