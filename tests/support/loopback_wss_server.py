#!/usr/bin/python3
"""Scripted WSS server on 127.0.0.1 for the WebSocket and Soniox tests.

Usage: loopback_wss_server.py CERT KEY EVENTLOG
Prints "PORT <n>" once listening. The request path picks the script (see SCRIPTS). Every connection appends
one JSON line to EVENTLOG when it ends: path, the Authorization header, the start message, the sizes of the
binary messages, whether the empty end message came, and the close code the client sent.
"""
import asyncio
import http
import json
import ssl
import struct
import sys

import websockets
from websockets.frames import OP_CLOSE, OP_TEXT

CERT, KEY, EVENTLOG = sys.argv[1], sys.argv[2], sys.argv[3]


def tokens(*pairs, **extra):
    message = {"tokens": [{"text": text, "is_final": final} for text, final in pairs]}
    message.update(extra)
    return json.dumps(message)


class Connection:
    def __init__(self, ws):
        self.ws = ws
        self.start = None
        self.frames = []
        self.ended = False

    async def next_client_message(self):
        """Returns the next client message and records it; None once the client has gone."""
        try:
            message = await self.ws.recv()
        except websockets.ConnectionClosed:
            return None
        if isinstance(message, bytes):
            self.frames.append(len(message))
        elif self.start is None:
            self.start = message
        elif message == "":
            self.ended = True
        return message

    async def until_end(self):
        while not self.ended:
            if await self.next_client_message() is None:
                return False
        return True

    async def drain(self):
        while await self.next_client_message() is not None:
            pass

    def summary(self):
        return json.dumps({"start": self.start, "frames": self.frames})


async def script_record(c):
    # One-shot shape: replies only after the end message, with a summary of what came as a final token.
    if await c.until_end():
        await c.ws.send(tokens((c.summary(), True), finished=True))
        await c.drain()


async def script_live(c):
    # Every audio frame is answered with a final and a provisional token and server progress figures.
    n = 0
    while True:
        message = await c.next_client_message()
        if message is None:
            return
        if isinstance(message, bytes):
            n += 1
            await c.ws.send(tokens((f"f{n}", True), ("~", False),
                                   final_audio_proc_ms=n * 100, total_audio_proc_ms=n * 100 + 50))
        elif c.ended:
            await c.ws.send(tokens(("END", True), finished=True,
                                   final_audio_proc_ms=999, total_audio_proc_ms=1999))
            await c.drain()
            return


async def script_early_finish(c):
    await c.next_client_message()
    await c.ws.send(tokens(("done", True), finished=True, final_audio_proc_ms=7, total_audio_proc_ms=8))
    await c.drain()


async def script_binary_reply(c):
    if await c.until_end():
        await c.ws.send(tokens(("bin", True), finished=True).encode())
        await c.drain()


async def script_error401(c):
    await c.next_client_message()
    await c.ws.send(json.dumps({"error_code": 401, "error_message": "Invalid API key."}))
    await c.ws.close(code=1008, reason="")
    await c.drain()


async def script_never(c):
    await c.drain()


async def script_close1011(c):
    await c.next_client_message()
    await c.ws.close(code=1011, reason="")
    await c.drain()


async def script_close4001_cut(c):
    # A close frame with the service's own code, then the connection ends without TLS close_notify. Sent once
    # the client only reads, so no failed send of its own can come first.
    await c.until_end()
    await c.ws.write_frame(True, OP_CLOSE, struct.pack("!H", 4001))
    c.ws.transport.abort()


def script_close_normally(code):
    async def script(c):
        await c.next_client_message()
        await c.ws.close(code=code, reason="")
        await c.drain()
    return script


async def script_not_json(c):
    await c.next_client_message()
    await c.ws.send("{not json")
    await c.drain()


async def script_array(c):
    await c.next_client_message()
    await c.ws.send("[1,2]")
    await c.drain()


async def script_invalid_utf8(c):
    await c.next_client_message()
    await c.ws.write_frame(True, OP_TEXT, b'{"tokens":"\xff\xfe"}')
    await c.drain()


async def script_huge(c):
    await c.next_client_message()
    await c.ws.send(json.dumps({"tokens": [{"text": "x" * 200_000, "is_final": True}]}))
    await c.drain()


async def script_truncated(c):
    # A text frame header announcing 100 bytes, then only 5 of them, then the connection ends.
    await c.next_client_message()
    c.ws.transport.write(bytes([0x81, 100]) + b'{"tok')
    await asyncio.sleep(0.05)
    c.ws.transport.abort()


async def script_drop(c):
    await c.next_client_message()
    c.ws.transport.abort()


async def script_echo(c):
    while True:
        message = await c.next_client_message()
        if message is None:
            return
        await c.ws.send(message)


async def script_slow(c):
    # Reads slowly, as a congested service would; answers the end message.
    while True:
        message = await c.next_client_message()
        if message is None:
            return
        if c.ended:
            await c.ws.send(tokens(("slow", True), finished=True))
            await c.drain()
            return
        await asyncio.sleep(0.02)


SCRIPTS = {
    "/record": script_record,
    "/live": script_live,
    "/early-finish": script_early_finish,
    "/binary-reply": script_binary_reply,
    "/error401": script_error401,
    "/never": script_never,
    "/close1011": script_close1011,
    "/close4001-cut": script_close4001_cut,
    "/close1000": script_close_normally(1000),
    "/close1001": script_close_normally(1001),
    "/not-json": script_not_json,
    "/array": script_array,
    "/invalid-utf8": script_invalid_utf8,
    "/huge": script_huge,
    "/truncated": script_truncated,
    "/drop": script_drop,
    "/echo": script_echo,
    "/slow": script_slow,
}


async def handler(ws, path):
    c = Connection(ws)
    script = SCRIPTS.get(path.split("?")[0])
    try:
        if script is None:
            await ws.close(code=1008, reason="unknown script")
        else:
            await script(c)
    finally:
        await ws.wait_closed()
        event = {
            "path": path,
            "authorization": ws.request_headers.get("Authorization"),
            "start": c.start,
            "frames": c.frames,
            "ended": c.ended,
            "closeCode": ws.close_code,
        }
        with open(EVENTLOG, "a", encoding="utf-8") as log:
            log.write(json.dumps(event) + "\n")


async def process_request(path, headers):
    # "/reject" refuses the upgrade with an HTTP status, as a service does for a bad key.
    if path.split("?")[0] == "/reject":
        return http.HTTPStatus.FORBIDDEN, [], b"forbidden\n"
    return None


async def main():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(CERT, KEY)
    async with websockets.serve(handler, "127.0.0.1", 0, ssl=context, max_size=8 * 1024 * 1024,
                                close_timeout=1, ping_interval=None,
                                process_request=process_request) as server:
        port = server.sockets[0].getsockname()[1]
        print(f"PORT {port}", flush=True)
        await asyncio.Future()


if __name__ == "__main__":
    asyncio.run(main())
