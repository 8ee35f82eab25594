#!/usr/bin/python3
"""Two aiortc peers in this process linking on loopback, to set beside the helper's link to the test box.

For every line read on stdin: two peer connections with the sections a session has (video and audio each
way, one data channel), offer and answer, then wait until both are connected and the data channel is open
at both ends. Prints "linked SECONDS" from the offer's creation; "failed WHY" when it did not happen.
"""
import asyncio
import sys
import time

import aioice.ice
from aiortc import RTCConfiguration, RTCPeerConnection

# Only the loopback candidate, as the helper and the test box use.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]


async def link_once():
    loop = asyncio.get_running_loop()
    offerer = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    answerer = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    waits = {name: loop.create_future() for name in ("offerer", "answerer", "channel", "remote channel")}

    def settle(name):
        if not waits[name].done():
            waits[name].set_result(time.monotonic())

    def watch(pc, name):
        @pc.on("connectionstatechange")
        def on_change():
            if pc.connectionState == "connected":
                settle(name)
            elif pc.connectionState == "failed" and not waits[name].done():
                waits[name].set_exception(RuntimeError(f"{name} failed"))

    watch(offerer, "offerer")
    watch(answerer, "answerer")

    @answerer.on("datachannel")
    def on_channel(channel):
        settle("remote channel")

    try:
        start = time.monotonic()
        for kind, direction in (("video", "recvonly"), ("audio", "recvonly"), ("audio", "sendonly"),
                                ("video", "sendonly")):
            offerer.addTransceiver(kind, direction=direction)
        channel = offerer.createDataChannel("pontiq")
        channel.on("open", lambda: settle("channel"))
        await offerer.setLocalDescription(await offerer.createOffer())
        await answerer.setRemoteDescription(offerer.localDescription)
        await answerer.setLocalDescription(await answerer.createAnswer())
        await offerer.setRemoteDescription(answerer.localDescription)
        ends = await asyncio.wait_for(asyncio.gather(*waits.values()), 30)
        return f"linked {max(ends) - start:.6f}"
    except Exception as e:  # reported to the benchmark, which skips with it
        return f"failed {type(e).__name__} {e}"
    finally:
        await offerer.close()
        await answerer.close()


async def main():
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    print("ready", flush=True)
    while await reader.readline():
        print(await link_once(), flush=True)


asyncio.run(main())
