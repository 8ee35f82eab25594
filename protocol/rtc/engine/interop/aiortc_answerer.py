#!/usr/bin/python3
"""An independent WebRTC peer (aiortc) answering our engine's offer on loopback.

Reads one JSON line {"offer": sdp} on stdin, prints {"answer": sdp}, then sends video and audio
on the sections the offer receives, echoes data-channel messages, and prints {"stats": ...}
lines until a line or the end of stdin tells it to stop. It gives up on its own after a minute.
"""
import asyncio
import json
import sys

try:
    import aioice.ice
    from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription
    from aiortc.mediastreams import AudioStreamTrack, MediaStreamError, VideoStreamTrack
except ImportError as e:  # pragma: no cover - the test skips itself then
    print(json.dumps({"skip": str(e)}), flush=True)
    sys.exit(77)

# Host candidates on loopback only: nothing of the test leaves the machine.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]


def say(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


async def main():
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    offer = json.loads(await reader.readline())["offer"]

    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    stats = {"video_frames": 0, "audio_frames": 0, "messages": 0, "label": None, "width": 0, "height": 0,
             "dtls_role": None, "received_kinds": []}

    @pc.on("datachannel")
    def on_datachannel(channel):
        stats["label"] = channel.label
        channel.send(b"hello from aiortc")

        @channel.on("message")
        def on_message(message):
            stats["messages"] += 1
            data = message if isinstance(message, bytes) else message.encode()
            channel.send(b"echo:" + data)

    async def consume(track):
        while True:
            try:
                frame = await track.recv()
            except MediaStreamError:
                return
            if track.kind == "video":
                stats["video_frames"] += 1
                stats["width"], stats["height"] = frame.width, frame.height
            else:
                stats["audio_frames"] += 1

    @pc.on("track")
    def on_track(track):
        stats["received_kinds"].append(track.kind)
        asyncio.ensure_future(consume(track))

    await pc.setRemoteDescription(RTCSessionDescription(sdp=offer, type="offer"))
    # Each takes the first transceiver of its kind: the sections the offer receives on.
    pc.addTrack(VideoStreamTrack())
    pc.addTrack(AudioStreamTrack())
    await pc.setLocalDescription(await pc.createAnswer())
    say({"answer": pc.localDescription.sdp})

    async def report():
        while True:
            await asyncio.sleep(0.2)
            transceivers = pc.getTransceivers()
            if transceivers and transceivers[0].sender.transport:
                stats["dtls_role"] = transceivers[0].sender.transport._role
            say({"stats": stats})

    reporter = asyncio.ensure_future(report())
    await reader.readline()
    reporter.cancel()
    await pc.close()


try:
    asyncio.run(asyncio.wait_for(main(), 60))
except asyncio.TimeoutError:
    sys.exit(2)
