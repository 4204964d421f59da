#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets into fuzz/corpus/<target>/ (run it again after
changing it; the files are committed so CI needs no Python step)."""
import json
import os
import struct
import zlib

root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def put(target, name, data):
    d = os.path.join(root, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


# Frame reader: the first byte picks the read size, then frames of type byte, big-endian
# 64-bit length and JSON body.
def frame(t, body):
    b = json.dumps(body, separators=(",", ":")).encode()
    return t.encode() + struct.pack(">q", len(b)) + b


login = frame("o", {"version": "0.3.0", "hostname": "h", "os": "linux", "arch": "amd64",
                    "privilege_key": "k", "timestamp": 1, "run_id": "", "metas": {"a": "b"},
                    "client_spec": {}, "pool_count": 1})
put("msg_fuzz", "login", b"\x03" + login)
put("msg_fuzz", "proxy_and_ping", b"\x0f" + frame("p", {"proxy_name": "web", "proxy_type": "http",
                                                       "custom_domains": ["a.example"],
                                                       "headers": {"X": "y"}})
    + frame("h", {"privilege_key": "k", "timestamp": 2}))
put("msg_fuzz", "work_conn", b"\x01" + frame("w", {"run_id": "r"}) + frame("s", {"proxy_name": "p"}))


# Snappy framing: stream identifier, then an uncompressed and a padding chunk. The first
# byte picks the read size.
def crc32c(data):
    crc = 0xFFFFFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 if crc & 1 else 0)
    crc ^= 0xFFFFFFFF
    return (((crc >> 15) | (crc << 17)) + 0xA282EAD8) & 0xFFFFFFFF


def chunk(t, body):
    return bytes([t]) + struct.pack("<I", len(body))[:3] + body


stream_id = chunk(0xFF, b"sNaPpY")
data = b"hello, hello, hello, hello"
put("snappy_fuzz", "uncompressed", b"\x01" + stream_id + chunk(0x01, struct.pack("<I", crc32c(data)) + data))
# A compressed block: varint length 26, a 6-byte literal, then a copy of 20 bytes at offset 7.
block = bytes([26, 5 << 2]) + b"hello," + bytes([((20 - 1) << 2) | 2]) + struct.pack("<H", 7)
put("snappy_fuzz", "compressed", b"\x02" + stream_id + chunk(0x00, struct.pack("<I", crc32c(b"hello, hello, hello, hello")) + block))
put("snappy_fuzz", "padding", b"\x05" + stream_id + chunk(0xFE, b"\0" * 9) + chunk(0x80, b"skip"))

# Configuration documents.
put("config_fuzz", "runner", json.dumps({
    "serverAddr": "relay.example.net", "serverPort": 7443, "loginFailExit": False,
    "metadatas": {"token": "tok-123"},
    "transport": {"heartbeatInterval": 5, "heartbeatTimeout": 20, "tls": {"enable": True}},
    "log": {"level": "error"},
    "proxies": [{"name": "web", "type": "http", "subdomain": "demo", "localIP": "127.0.0.1",
                 "localPort": 40123, "httpUser": "u", "httpPassword": "p"}]}).encode())
put("config_fuzz", "tcp_and_visitor", json.dumps({
    "serverAddr": "127.0.0.1", "proxies": [{"name": "ssh", "type": "tcp", "localPort": 22,
                                             "remotePort": 6000,
                                             "plugin": {"type": "http_proxy"}}],
    "visitors": [{"name": "v", "type": "stcp", "serverName": "ssh", "bindPort": 9000}]}).encode())
put("config_fuzz", "https", json.dumps({
    "proxies": [{"name": "s", "type": "https", "customDomains": ["a.example"],
                 "transport": {"useEncryption": True, "useCompression": True,
                               "bandwidthLimit": "1MB"}}]}).encode())


# Yamux: 12-byte headers (version, type, flags, stream id, length) and payloads.
def yamux(t, flags, sid, length, payload=b""):
    return struct.pack(">BBHII", 0, t, flags, sid, length) + payload


put("yamux_frame_fuzz", "open_data_fin",
    yamux(1, 1, 1, 0) + yamux(0, 0, 1, 5, b"hello") + yamux(1, 4, 1, 0))
put("yamux_frame_fuzz", "ping_goaway", yamux(2, 1, 0, 7) + yamux(3, 0, 0, 0))
put("yamux_frame_fuzz", "two_streams_reset",
    yamux(0, 1, 3, 3, b"abc") + yamux(1, 1, 5, 1000) + yamux(1, 8, 3, 0) + yamux(0, 0, 5, 2, b"xy"))


# Client input: the first byte picks the reader (0 overview JSON, 1 release statement, 2 text).
put("client_input_fuzz", "me_empty_lists", b"\x00" + json.dumps({
    "user": {"id": 1, "handle": "ann"}, "subdomains": [], "tunnels": [], "max_subdomains": 3,
    "base_domain": "localhost", "vorns_host": "127.0.0.1", "vorns_port": 7000,
    "needs_profile": False}).encode())
put("client_input_fuzz", "me_null_and_missing_lists", b"\x00" + json.dumps({
    "Subdomains": None, "user": None, "base_domain": "x"}).encode())
put("client_input_fuzz", "me_lists", b"\x00" + json.dumps({
    "subdomains": [{"name": "a", "created_at": 5}],
    "tunnels": [{"run_id": "r", "proxy_name": "p", "subdomain": "a", "hostname": "h",
                 "started_at": 9}]}).encode())
put("client_input_fuzz", "release_statement", b"\x01" + (
    "ostrel release\nversion: 1.2.0\narchive: ostrel-linux-amd64.zip\n"
    "sha256: 98ea6e4f216f2fb4b69fff9b3a44842c38686ca685f3f55dc48c5d3fb1107be4\n"
    "signature: /EqNW7TrAsGnaojNC3qVU6N37r1BrBWmb7c6yD2NYhlf4a7x/siS0SNrd3uH46EXx6dpVRH/KRQuLKEG"
    "6EjeDA==\n").encode())
put("client_input_fuzz", "relay_error_with_controls",
    b"\x02taken\n12:00:00  \xe2\x97\x8f online\x1b[2J\x1b]0;t\x07\xc2\x9b\xff")
put("client_input_fuzz", "proxy_url_with_password", b"\x02http://alice:top secret@proxy:3128/p?q#f")
