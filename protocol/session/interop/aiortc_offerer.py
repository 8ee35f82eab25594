#!/usr/bin/python3
"""An independent WebRTC peer (aiortc) offering what a client offers: camera and mic to receive,
speaker and screen to send, and the "pontiq" data channel, to a box peer on loopback.

Prints {"offer": sdp}, reads one JSON line {"answer": sdp}, then sends a tone and test video on its
speaker and screen sections and a message on the channel, and prints {"stats": ...} lines until a
line or the end of stdin tells it to stop. It gives up on its own after a minute.
"""
import asyncio
import json
import sys

try:
    import aioice.ice
    from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription
    from aiortc.mediastreams import AudioStreamTrack, VideoStreamTrack
    from aiortc.rtcrtpsender import RTCRtpSender
except ImportError as e:  # pragma: no cover - the test skips itself then
    print(json.dumps({"skip": str(e)}), flush=True)
    sys.exit(77)

# Host candidates on loopback only: nothing of the test leaves the machine.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]


def say(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def only(kind, name):
    return [c for c in RTCRtpSender.getCapabilities(kind).codecs if c.mimeType.lower() in (name, f"{kind}/rtx")]


async def main():
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)

    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    stats = {"channel_open": False, "messages": 0, "state": None}
    camera = pc.addTransceiver("video", direction="recvonly")
    mic = pc.addTransceiver("audio", direction="recvonly")
    speaker = pc.addTransceiver(AudioStreamTrack(), direction="sendonly")
    screen = pc.addTransceiver(VideoStreamTrack(), direction="sendonly")
    for t in (camera, screen):
        t.setCodecPreferences(only("video", "video/h264"))
    for t in (mic, speaker):
        t.setCodecPreferences(only("audio", "audio/opus"))
    channel = pc.createDataChannel("pontiq")

    @channel.on("open")
    def on_open():
        stats["channel_open"] = True
        channel.send(b"hello from aiortc")

    @channel.on("message")
    def on_message(message):
        stats["messages"] += 1

    @pc.on("connectionstatechange")
    def on_state():
        stats["state"] = pc.connectionState

    await pc.setLocalDescription(await pc.createOffer())
    say({"offer": pc.localDescription.sdp})
    answer = json.loads(await reader.readline())["answer"]
    await pc.setRemoteDescription(RTCSessionDescription(sdp=answer, type="answer"))

    async def report():
        while True:
            await asyncio.sleep(0.2)
            say({"stats": stats})

    reporter = asyncio.ensure_future(report())
    await reader.readline()
    reporter.cancel()
    await pc.close()


try:
    asyncio.run(asyncio.wait_for(main(), 60))
except asyncio.TimeoutError:
    sys.exit(2)
