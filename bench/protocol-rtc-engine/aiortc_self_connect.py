#!/usr/bin/python3
"""aiortc connecting to itself on loopback, for comparison with our engine.

For every line read on stdin, makes two peer connections with the same sections as a session
(video and audio each way, one data channel), runs offer and answer, waits until both are
connected, closes them and prints the seconds from creation to connected.
"""
import asyncio
import sys
import time

import aioice.ice
from aiortc import RTCConfiguration, RTCPeerConnection

aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]


async def connect_once():
    start = time.monotonic()
    a = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    b = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    both = asyncio.get_running_loop().create_future()
    connected = set()

    def watch(pc, name):
        @pc.on("connectionstatechange")
        def on_change():
            if pc.connectionState == "connected":
                connected.add(name)
                if len(connected) == 2 and not both.done():
                    both.set_result(time.monotonic())

    watch(a, "a")
    watch(b, "b")
    for kind, direction in (("video", "recvonly"), ("audio", "recvonly"), ("audio", "sendonly"), ("video", "sendonly")):
        a.addTransceiver(kind, direction=direction)
    a.createDataChannel("pontiq")
    await a.setLocalDescription(await a.createOffer())
    await b.setRemoteDescription(a.localDescription)
    await b.setLocalDescription(await b.createAnswer())
    await a.setRemoteDescription(b.localDescription)
    done = await asyncio.wait_for(both, 30)
    await a.close()
    await b.close()
    return done - start


async def main():
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while await reader.readline():
        print(f"{await connect_once():.6f}", flush=True)


asyncio.run(main())
