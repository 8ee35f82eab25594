#!/usr/bin/python3
"""An independent WebRTC peer (aiortc) answering our engine's offer on loopback.

Reads one JSON line {"offer": sdp} on stdin, prints {"answer": sdp}, then sends video and audio
on the sections the offer receives, echoes data-channel messages, and prints {"stats": ...}
lines until a line or the end of stdin tells it to stop. It gives up on its own after a minute.
"""
import asyncio
import json
import pathlib
import sys

# The shared part lives in the rtc test kit; its bytecode stays out of the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "testing"))
from aiortc_child import (AudioStreamTrack, MediaStreamError, RTCSessionDescription,  # noqa: E402
                          VideoStreamTrack, peer_connection, report_until_stop, run, say, stdin_lines)


async def main():
    reader = await stdin_lines()
    offer = json.loads(await reader.readline())["offer"]

    pc = peer_connection()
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

    def dtls_role():
        transceivers = pc.getTransceivers()
        if transceivers and transceivers[0].sender.transport:
            stats["dtls_role"] = transceivers[0].sender.transport._role

    await report_until_stop(pc, reader, stats, dtls_role)


run(main)
