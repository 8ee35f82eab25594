#!/usr/bin/python3
"""A WebSocket server on python3-websockets for the signalling client's interop tests.

Prints its port on stdout once listening. Every connection first gets "path:<request path>"; then each text
message is a command: "echo:X" answers X, "ping" pings and answers "pong-received" once the pong is back,
"fragment" sends one text in three fragments, "binary" sends two bytes, "close" closes with 4000 "bye",
"big" sends a 40,000-byte text and then "after".
"""
import argparse
import asyncio
import ssl
import sys

import websockets


async def handle(ws, path=None):
    await ws.send("path:" + ws.path)
    async for message in ws:
        if message.startswith("echo:"):
            await ws.send(message[5:])
        elif message == "ping":
            waiter = await ws.ping(b"are-you-there")
            await asyncio.wait_for(waiter, 5)
            await ws.send("pong-received")
        elif message == "fragment":
            await ws.send(["frag", "men", "ted"])
        elif message == "binary":
            await ws.send(b"\x00\x01")
        elif message == "close":
            await ws.close(4000, "bye")
            return
        elif message == "big":
            await ws.send("x" * 40000)
            await ws.send("after")


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
    async with websockets.serve(handle, "127.0.0.1", 0, ssl=context) as server:
        port = server.sockets[0].getsockname()[1]
        print(port, flush=True)
        # Ends with its parent: the test closes our stdin.
        loop = asyncio.get_running_loop()
        await loop.run_in_executor(None, sys.stdin.read)


asyncio.run(main())
