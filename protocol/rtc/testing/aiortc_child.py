"""What the aiortc scripts the interop tests start share: aiortc itself (where it cannot be imported,
a {"skip": why} line and exit status 77), host candidates on loopback only, JSON lines on stdout,
the test's lines on stdin, {"stats": ...} reports until the test says stop, and a minute's bound on
the whole run.
"""
import asyncio
import json
import sys

try:
    import aioice.ice
    from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription  # noqa: F401
    from aiortc.mediastreams import AudioStreamTrack, MediaStreamError, VideoStreamTrack  # noqa: F401
    from aiortc.rtcrtpsender import RTCRtpSender  # noqa: F401
except ImportError as e:  # pragma: no cover - the test skips itself then
    print(json.dumps({"skip": str(e)}), flush=True)
    sys.exit(77)

# Host candidates on loopback only: nothing of the test leaves the machine.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]


def say(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


async def stdin_lines():
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    return reader


def peer_connection():
    return RTCPeerConnection(RTCConfiguration(iceServers=[]))


async def report_until_stop(pc, reader, stats, refresh=None):
    """Says {"stats": stats} every 0.2 s (after `refresh`, when given) until a line or the end of
    stdin, then closes the connection."""

    async def report():
        while True:
            await asyncio.sleep(0.2)
            if refresh:
                refresh()
            say({"stats": stats})

    reporter = asyncio.ensure_future(report())
    await reader.readline()
    reporter.cancel()
    await pc.close()


def run(main):
    """Runs the script's coroutine; it gives up after a minute (exit status 2)."""
    try:
        asyncio.run(asyncio.wait_for(main(), 60))
    except asyncio.TimeoutError:
        sys.exit(2)
