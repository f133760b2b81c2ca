"""Rows written straight into a disk file that holds the server's schema (made
by a first start): devices with random session keys, the gateway that heard
them, and uplink records that pad the file to a size. For the tests and benchmarks of large databases."""

import os
import sqlite3

DEVICES = ("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {devices}) "
           "INSERT INTO end_devices (device_eui, created_at) "
           "SELECT printf('%016x', 36028797018963968 + i), '2026-01-01T00:00:00Z' FROM n;"
           "INSERT INTO sessions (device_id, join_eui, app_eui, dev_addr, net_id, app_senc_key, fnwk_sint_key, "
           "snwk_sint_key, nwk_senc_key, up_counter, nwk_down_counter, created_at) "
           "SELECT id, '0011223344556677', '0011223344556677', id, 0, lower(hex(randomblob(16))), "
           "lower(hex(randomblob(16))), lower(hex(randomblob(16))), lower(hex(randomblob(16))), 0, 0, "
           "'2026-01-01T00:00:00Z' FROM end_devices;"
           "INSERT OR IGNORE INTO gateways (id, gateway_eui, protocol_version, ip_address, ip_port, last_seen, "
           "created_at) VALUES (1, '0e5a3cfe00000001', 2, '127.0.0.1', '1700', '2026-01-01T00:00:00Z', "
           "'2026-01-01T00:00:00Z');")

UPLINKS = ("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {rows}) "
           "INSERT INTO uplink_packets (device_id, gateway_id, session_id, protocol_version, rx_time, tmst, "
           "frequency, channel, rf_chain, modulation, datarate, coderate, rssi, snr, data_size, major_version, "
           "message_type, dev_addr, control, counter, commands, port, data, mic, created_at) "
           "SELECT i % {devices} + 1, 1, i % {devices} + 1, 2, '2026-01-01T00:00:00.000000Z', "
           "abs(random() % 4294967296), 868.1, 0, 0, 'LORA', 'SF7BW125', '4/5', -60, 7.5, 12, 0, 2, "
           "i % {devices} + 1, 0, {batch} * {rows} + i, '', 1, lower(hex(randomblob({data_bytes}))), "
           "lower(hex(randomblob(4))), '2026-01-01T00:00:00Z' FROM n;")


def fill(path, devices, size_bytes, rows_per_batch=20000, data_bytes=12):
    """Adds `devices` devices with sessions to the disk file at `path`, then
    uplink records, `rows_per_batch` per transaction, until the file holds
    `size_bytes`; returns its size."""
    connection = sqlite3.connect(path, isolation_level=None)
    try:
        connection.executescript("BEGIN;" + DEVICES.format(devices=devices) + "COMMIT;")
        batch = 0
        while os.path.getsize(path) < size_bytes:
            connection.executescript("BEGIN;" + UPLINKS.format(devices=devices, batch=batch, rows=rows_per_batch,
                                                              data_bytes=data_bytes) + "COMMIT;")
            batch += 1
    finally:
        connection.close()
    return os.path.getsize(path)
