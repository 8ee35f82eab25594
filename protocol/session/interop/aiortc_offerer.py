#!/usr/bin/python3
"""An independent WebRTC peer (aiortc) offering what a client offers: camera and mic to receive,
speaker and screen to send, and the "pontiq" data channel, to a box peer on loopback.

Prints {"offer": sdp}, reads one JSON line {"answer": sdp}, then sends a tone and test video on its
speaker and screen sections and a message on the channel, and prints {"stats": ...} lines until a
line or the end of stdin tells it to stop. It gives up on its own after a minute.
"""
import json
import pathlib
import sys

# The shared part lives in the rtc test kit; its bytecode stays out of the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "rtc" / "testing"))
from aiortc_child import (AudioStreamTrack, RTCRtpSender, RTCSessionDescription, VideoStreamTrack,  # noqa: E402
                          peer_connection, report_until_stop, run, say, stdin_lines)


def only(kind, name):
    return [c for c in RTCRtpSender.getCapabilities(kind).codecs if c.mimeType.lower() in (name, f"{kind}/rtx")]


async def main():
    reader = await stdin_lines()

    pc = peer_connection()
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
    await report_until_stop(pc, reader, stats)


run(main)
