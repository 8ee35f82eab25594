#!/usr/bin/python3
"""A TCP proxy on 127.0.0.1 between a client and a box over plain http, that can turn hostile.

It forwards the box's HTTP API and its WebSocket connections both ways. Once a connection has been
upgraded (the box answered 101), the box's bytes are cut into whole frames, so the proxy can put
frames of its own between them. On command it floods every WebSocket connection, the open ones and
those opened later: it stops reading from the client and sends, as fast as the socket takes them,
unmasked 125-byte pings ("pings"), the same at about 0.8 MB/s ("slow"), or after the first fragment
of a text message endless empty continuations without their final bit ("continuations").

JSON lines on stdin and stdout:
  {"target": "127.0.0.1:PORT"}            -> {"port": N}           (listening; always the first command)
  {"flood": "pings|slow|continuations|off"} -> {"flood": kind}
  {"stats": true}                          -> {"upgraded": n, "flood_bytes": n}
The proxy ends when its stdin closes.
"""
import json
import socket
import struct
import sys
import threading
import time

state_lock = threading.Lock()
flood_kind = "off"
flood_changed = threading.Condition(state_lock)
upgraded = 0
flood_bytes = 0


def say(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def server_frame(opcode, payload, fin=True):
    head = bytes([(0x80 if fin else 0) | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([n])
    elif n < 65536:
        head += bytes([126]) + struct.pack(">H", n)
    else:
        head += bytes([127]) + struct.pack(">Q", n)
    return head + payload


def next_frame(buf):
    """(frame bytes, opcode, rest) once buf holds a whole frame, else None."""
    if len(buf) < 2:
        return None
    n = buf[1] & 0x7F
    at = 2
    if n == 126:
        if len(buf) < 4:
            return None
        n = struct.unpack(">H", buf[2:4])[0]
        at = 4
    elif n == 127:
        if len(buf) < 10:
            return None
        n = struct.unpack(">Q", buf[2:10])[0]
        at = 10
    if buf[1] & 0x80:
        at += 4
    if len(buf) < at + n:
        return None
    return buf[: at + n], buf[0] & 0x0F, buf[at + n :]


def content_length(head):
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            try:
                return int(value.strip())
            except ValueError:
                return None
    return None


class Connection:
    def __init__(self, client, box):
        self.client = client
        self.box = box
        self.send_lock = threading.Lock()  # whole frames only on the client's socket
        self.done = threading.Event()
        self.websocket = False
        self.poisoned = False  # an unfinished flood message: the box's data frames can no longer follow

    def end(self):
        self.done.set()
        with state_lock:
            flood_changed.notify_all()
        for s in (self.client, self.box):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def to_client(self, data):
        with self.send_lock:
            self.client.sendall(data)

    def client_to_box(self):
        try:
            while not self.done.is_set():
                with state_lock:
                    # A hostile box stops reading once its WebSocket is open.
                    while self.websocket and flood_kind != "off" and not self.done.is_set():
                        flood_changed.wait()
                data = self.client.recv(65536)
                if not data:
                    break
                self.box.sendall(data)
        except OSError:
            pass
        self.end()

    def box_to_client(self):
        global upgraded
        buf = b""
        try:
            while not self.done.is_set():
                data = self.box.recv(65536)
                if not data:
                    break
                buf += data
                if not self.websocket:
                    end = buf.find(b"\r\n\r\n")
                    if end < 0:
                        continue
                    head, buf = buf[: end + 4], buf[end + 4 :]
                    self.to_client(head)
                    if head.startswith(b"HTTP/1.1 101"):
                        with state_lock:
                            self.websocket = True
                            upgraded += 1
                            flood_changed.notify_all()
                        threading.Thread(target=self.flood, daemon=True).start()
                    else:
                        length = content_length(head)
                        if length is None:
                            # No stated length: the body and anything after go through as they come.
                            self.to_client(buf)
                            buf = b""
                            self.raw_box_to_client()
                            break
                        # A kept-alive connection may upgrade later: the next answer's head is looked at too.
                        while len(buf) < length:
                            data = self.box.recv(65536)
                            if not data:
                                raise OSError("box ended")
                            buf += data
                        self.to_client(buf[:length])
                        buf = buf[length:]
                        continue
                while True:
                    got = next_frame(buf)
                    if got is None:
                        break
                    frame, opcode, buf = got
                    if self.poisoned and opcode < 0x8:
                        continue
                    self.to_client(frame)
        except OSError:
            pass
        self.end()

    def raw_box_to_client(self):
        while not self.done.is_set():
            data = self.box.recv(65536)
            if not data:
                return
            self.to_client(data)

    def flood(self):
        global flood_bytes
        ping = server_frame(0x9, b"p" * 125)
        empty_continuation = server_frame(0x0, b"", fin=False)
        try:
            while not self.done.is_set():
                with state_lock:
                    while flood_kind == "off" and not self.done.is_set():
                        flood_changed.wait()
                    kind = flood_kind
                if self.done.is_set():
                    return
                if kind == "continuations":
                    with self.send_lock:
                        if not self.poisoned:
                            self.poisoned = True
                            self.client.sendall(server_frame(0x1, b"begun-", fin=False))
                    chunk = empty_continuation * 524288
                elif kind == "slow":
                    chunk = ping * 64  # 8.5 KiB every 10 ms
                else:
                    chunk = ping * 8192  # about 1 MiB a write: the socket never runs dry
                self.to_client(chunk)
                with state_lock:
                    flood_bytes += len(chunk)
                if kind == "slow":
                    time.sleep(0.01)
        except OSError:
            self.end()


def serve(listener, target):
    while True:
        try:
            client, _ = listener.accept()
        except OSError:
            return
        try:
            box = socket.create_connection(target)
        except OSError:
            client.close()
            continue
        for s in (client, box):
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        c = Connection(client, box)
        threading.Thread(target=c.client_to_box, daemon=True).start()
        threading.Thread(target=c.box_to_client, daemon=True).start()


def main():
    global flood_kind
    listener = None
    for line in sys.stdin:
        try:
            command = json.loads(line)
        except ValueError:
            say({"error": "not json"})
            continue
        if "target" in command:
            host, port = command["target"].rsplit(":", 1)
            listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            listener.bind(("127.0.0.1", 0))
            listener.listen(16)
            threading.Thread(target=serve, args=(listener, (host, int(port))), daemon=True).start()
            say({"port": listener.getsockname()[1]})
        elif "flood" in command:
            with state_lock:
                flood_kind = command["flood"]
                flood_changed.notify_all()
            say({"flood": command["flood"]})
        elif "stats" in command:
            with state_lock:
                say({"upgraded": upgraded, "flood_bytes": flood_bytes})
    if listener:
        listener.close()


if __name__ == "__main__":
    main()
