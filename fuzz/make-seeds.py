#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets (fuzz/corpus/TARGET/).

Run again after changing a seed; libFuzzer's own finds can be merged in
with scripts/fuzz --merge.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def request(extra=b""):
    return (b"GET / HTTP/1.1\r\nHost: 127.0.0.1:7681\r\nUpgrade: websocket\r\n"
            b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            b"Sec-WebSocket-Version: 13\r\n" + extra + b"\r\n")


def frame(opcode, payload, masked=True, fin=True, rsv=0):
    first = (0x80 if fin else 0) | rsv | opcode
    n = len(payload)
    mask = 0x80 if masked else 0
    if n < 126:
        head = bytes([first, mask | n])
    elif n <= 0xFFFF:
        head = bytes([first, mask | 126]) + struct.pack(">H", n)
    else:
        head = bytes([first, mask | 127]) + struct.pack(">Q", n)
    return head + (b"\0\0\0\0" if masked else b"") + payload


def login(user, password):
    return (b"\x01" + b'{"type":"login","username":"' + user + b'","password":"' + password +
            b'","cols":80,"rows":24}')


# The way in: mode byte 0 = raw frames, 1 = valid message 1 then raw,
# 2 = valid message 1 then the login packet's plaintext.
write("pre_login", "login-ok", request() + b"\x02" + login(b"admin", b"pw"))
write("pre_login", "login-wrong", request() + b"\x02" + login(b"admin", b"nope"))
write("pre_login", "login-data-packet", request() + b"\x02" + b"\x02hello")
write("pre_login", "forwarded-penalized", request(b"X-Forwarded-For: 203.0.113.1, 192.0.2.66\r\n") + b"\x02" +
      login(b"admin", b"pw"))
write("pre_login", "forwarded-many", request(b"X-Forwarded-For: [2001:db8::1]:443\r\nX-Forwarded-For: 127.0.0.2\r\n"
                                             b"X-Real-IP: 192.0.2.66\r\n") + b"\x02" + login(b"admin", b"pw"))
write("pre_login", "real-ip", request(b"X-Real-IP: ::ffff:192.0.2.66\r\n") + b"\x01")
write("pre_login", "message1-garbage", request() + b"\x00" + frame(2, b"\x00" * 48))
write("pre_login", "ping-first", request() + b"\x00" + frame(9, b"hi"))
write("pre_login", "text-first", request() + b"\x00" + frame(1, b"{}"))
write("pre_login", "unmasked", request() + b"\x00" + frame(2, b"x" * 48, masked=False))
write("pre_login", "reserved-bit", request() + b"\x00" + frame(2, b"x" * 48, rsv=0x40))
write("pre_login", "continuation", request() + b"\x00" + frame(0, b"x"))
write("pre_login", "fragmented", request() + b"\x01" + frame(2, b"x" * 10, fin=False) + frame(0, b"y" * 10))
write("pre_login", "close-one-byte", request() + b"\x01" + frame(8, b"\x03"))
write("pre_login", "big-length", request() + b"\x01" + frame(2, b"z" * 70000))
write("pre_login", "data-before-101", request() + frame(2, b"early"))
write("pre_login", "not-an-upgrade", b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
write("pre_login", "extension-offer", request(b"Sec-WebSocket-Extensions: permessage-deflate\r\n"
                                              b"Sec-WebSocket-Protocol: chat\r\n") + b"\x01")

for i, text in enumerate([
        b'{"type":"login","username":"admin","password":"p\\u00e9\\"\\\\/","cols":80,"rows":24}',
        b'{"type":"resize","cols":65535,"rows":0}',
        b'{"type":"auth","ok":true,"message":"authenticated"}',
        b'{"type":"exit","message":"terminal exited"}',
        b'{"type":"error","message":"\\ud83d\\ude00 \\u0000 \\n"}',
        b' {"extra":[1,{"a":null}],"type":"resize","rows":1,"cols":2.0e0} ',
]):
    write("control_json", f"seed-{i}", text)

write("packet", "control", b"\x01{}")
write("packet", "data", b"\x02abc")
write("packet", "unknown-kind", b"\x03")
write("packet", "sealed-size", bytes(range(17)))
