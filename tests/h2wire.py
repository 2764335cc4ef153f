"""HTTP/2 on the wire for the black-box tests, written by hand with the
standard library only: frames, the few HPACK bytes the tests need, MCP's
requests as a client sends them, and a TLS connection (ALPN "h2") that sends
and reads frame by frame.
"""
import json
import select
import socket
import ssl
import struct
import time

import agentproc

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, CONTINUATION = 0, 1, 3, 4, 6, 7, 9
END_STREAM, ACK, END_HEADERS = 0x1, 0x1, 0x4
SETTINGS_HEADER_TABLE_SIZE, SETTINGS_ENABLE_PUSH, SETTINGS_INITIAL_WINDOW_SIZE = 0x1, 0x2, 0x4
WINDOW_UPDATE = 8
CANCEL = 0x8
MAX_FRAME = 16384
GET, POST = b"\x82", b"\x83"  # :method by its static index


def frame(ftype, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + struct.pack(">BBI", ftype, flags, stream) + payload


def header_block(stream, flags, block):
    """HEADERS plus as many CONTINUATION frames as the block needs."""
    chunks = [block[i:i + MAX_FRAME] for i in range(0, len(block), MAX_FRAME)] or [b""]
    out = []
    for i, chunk in enumerate(chunks):
        f = flags if i == 0 else 0
        if i == len(chunks) - 1:
            f |= END_HEADERS
        out.append(frame(HEADERS if i == 0 else CONTINUATION, f, stream, chunk))
    return b"".join(out)


def hpack_int(value, prefix_bits, first=0):
    """An HPACK integer with a prefix of prefix_bits, the first byte's other bits in first."""
    top = (1 << prefix_bits) - 1
    if value < top:
        return bytes([first | value])
    out, value = [first | top], value - top
    while value >= 128:
        out.append(value & 0x7f | 0x80)
        value >>= 7
    return bytes(out + [value])


def literal(name_index, value):
    """A literal field without indexing, its name from the static table (value < 127 bytes)."""
    return bytes([name_index, len(value)]) + value


def request(method_byte, path, extra=b""):
    """A request's header block: :method by its static index byte, :scheme
    https, :path and :authority as literals, then extra."""
    return method_byte + b"\x87" + literal(0x04, path) + literal(0x01, b"127.0.0.1") + extra


def pings(n):
    """n PING frames (opaque data: their number), for a peer that makes its
    server write without ever asking for anything."""
    return b"".join(frame(PING, 0, 0, struct.pack(">Q", i)) for i in range(n))


def settings(*pairs):
    """A SETTINGS frame of (identifier, value) pairs."""
    return frame(SETTINGS, 0, 0, b"".join(struct.pack(">HI", k, v) for k, v in pairs))


def mcp_fields(token, session=None):
    """The fields of a POST to /mcp with the bearer token, in an MCP session
    when given one (its id, a str), else for an initialize."""
    fields = (field(b"authorization", b"Bearer " + token.encode())
              + field(b"content-type", b"application/json")
              + field(b"accept", b"application/json, text/event-stream"))
    if session is not None:
        fields += (field(b"mcp-session-id", session.encode())
                   + field(b"mcp-protocol-version", agentproc.PROTOCOL.encode()))
    return fields


def mcp_post(stream, fields, method, params, extra=b""):
    """A JSON-RPC request (id: the stream) as a client sends it on stream:
    POST /mcp with fields and extra in a HEADERS frame, its body in a DATA
    frame."""
    body = json.dumps({"jsonrpc": "2.0", "id": stream, "method": method,
                       "params": params}).encode()
    return (header_block(stream, 0, request(POST, b"/mcp", fields + extra))
            + frame(DATA, END_STREAM, stream, body))


def tool_call(stream, fields, name, arguments, extra=b""):
    """A tools/call of name as a client sends it on stream (see mcp_post)."""
    return mcp_post(stream, fields, "tools/call", {"name": name, "arguments": arguments}, extra)


class H2Conn:
    """A TLS connection that speaks HTTP/2 (ALPN "h2") frame by frame, on a
    socket with a receive buffer of rcvbuf bytes and a segment size of
    maxseg when given (see raw_tls). Its connect, handshake and blocking
    sends fail after timeout seconds. One thread uses it at a time. What
    queue() leaves unsent goes out while read_frame waits, so a client whose
    peer does not read is not blocked in a write; failed says why a queued
    write failed (None while none has), ended whether read_frame has met the
    connection's end."""

    def __init__(self, host, port, cafile, rcvbuf=None, timeout=10, maxseg=None):
        self.sock = raw_tls(host, port, cafile, rcvbuf=rcvbuf, maxseg=maxseg, timeout=timeout)
        self.timeout = timeout
        self.buf = self.out = b""
        self.cancelled = set()
        self.failed = None
        self.ended = False

    def send(self, data):
        """Sends data after what was queued, waiting for the socket."""
        self.out += data
        self._flush()
        self.sock.settimeout(self.timeout)
        # A TLS write the socket refused must be retried with the same bytes
        # first: out starts with them.
        out, self.out = self.out, b""
        self.sock.sendall(out)

    def queue(self, data):
        """Sends data as far as the socket takes it now; the rest later."""
        self.out += data
        self._flush()

    def _flush(self):
        self.sock.setblocking(False)
        try:
            while self.out:
                self.out = self.out[self.sock.send(self.out[:1 << 16]):]
        except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
            pass
        except OSError as e:
            self.out = b""  # the connection is gone; read_frame says so
            self.failed = self.failed or "%s: %s" % (type(e).__name__, e)

    def read_frame(self, timeout):
        """(type, flags, stream, payload), or None at the time-out or the end."""
        end = time.monotonic() + timeout
        while True:
            if len(self.buf) >= 9:
                n = int.from_bytes(self.buf[:3], "big")
                if len(self.buf) >= 9 + n:
                    ftype, flags, stream = struct.unpack(">BBI", self.buf[3:9])
                    payload = self.buf[9:9 + n]
                    self.buf = self.buf[9 + n:]
                    return ftype, flags, stream & 0x7fffffff, payload
            self._flush()
            try:
                chunk = self.sock.recv(1 << 16)
            except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
                left = end - time.monotonic()
                if left <= 0:
                    return None
                select.select([self.sock], [self.sock] if self.out else [], [], left)
                continue
            except OSError:
                self.ended = True
                return None
            if not chunk:
                self.ended = True
                return None
            self.buf += chunk

    def read(self, timeout, reopen=True):
        """The next frame, as read_frame returns it, after the chores a
        client owes its peer (queued): the peer's SETTINGS and PINGs are
        acknowledged and, with reopen, the windows a DATA frame used are
        opened again (only the connection's for a cancelled stream)."""
        f = self.read_frame(timeout)
        if f is not None:
            ftype, flags, stream, payload = f
            if ftype == SETTINGS and not flags & ACK:
                self.queue(frame(SETTINGS, ACK, 0))
            elif ftype == PING and not flags & ACK:
                self.queue(frame(PING, ACK, 0, payload))
            elif ftype == DATA and payload and reopen:
                self.queue(window_update(0, len(payload)) + (
                    b"" if stream in self.cancelled else window_update(stream, len(payload))))
        return f

    def cancel(self, stream):
        """Resets stream with CANCEL (queued)."""
        self.cancelled.add(stream)
        self.queue(frame(RST_STREAM, 0, stream, struct.pack(">I", CANCEL)))

    def close(self):
        self.sock.close()


def raw_tls(host, port, cafile, rcvbuf=None, maxseg=None, timeout=None):
    """A TLS connection (ALPN "h2") on a socket with a small receive buffer
    and segment size when given, so that a peer that never reads fills the
    server's socket soon; with timeout, a connect or handshake that takes
    longer fails."""
    raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    raw.settimeout(timeout)
    if rcvbuf:
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    if maxseg:
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, maxseg)
    raw.connect((host, port))
    ctx = ssl.create_default_context(cafile=cafile)
    ctx.set_alpn_protocols(["h2"])
    c = ctx.wrap_socket(raw, server_hostname=host)
    assert c.selected_alpn_protocol() == "h2"
    return c


def abort(sock):
    """Closes sock with a reset (SO_LINGER 0), as a peer that vanishes does."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    sock.close()


def field(name, value, indexed=False):
    """A literal field with a new name, added to the peer's dynamic table
    when indexed (else not indexed)."""
    return (bytes([0x40 if indexed else 0x00]) + hpack_int(len(name), 7) + name
            + hpack_int(len(value), 7) + value)


def window_update(stream, n):
    return frame(WINDOW_UPDATE, 0, stream, struct.pack(">I", n))


# The Huffman codes of the digits (5 bits for 0-2, 6 for 3-9): all a
# status's value can hold.
_DIGIT_CODES = {(5, c): str(c) for c in range(3)}
_DIGIT_CODES.update({(6, 0x19 + d - 3): str(d) for d in range(3, 10)})
_STATIC_STATUS = {8: 200, 9: 204, 10: 206, 11: 304, 12: 400, 13: 404, 14: 500}


def status(block):
    """The :status of an answer's header block from a peer told that our
    HPACK table has no room (SETTINGS_HEADER_TABLE_SIZE 0), so that its
    blocks name no entry of the dynamic table: the first field, from the
    static table or a literal with the static name :status (index 8), its
    value plain or Huffman-coded. ValueError for anything else."""
    i = 0
    while i < len(block) and block[i] & 0xe0 == 0x20:  # a table size update
        i += 1
        if block[i - 1] & 0x1f == 0x1f:
            while block[i] & 0x80:
                i += 1
            i += 1
    b = block[i]
    if b & 0x80:
        if b & 0x7f not in _STATIC_STATUS:
            raise ValueError("first field indexed %d, not a status" % (b & 0x7f))
        return _STATIC_STATUS[b & 0x7f]
    name = b & 0x3f if b & 0xc0 == 0x40 else b & 0x0f
    if name != 8:
        raise ValueError("first field %r is not :status" % block[i:i + 8])
    huffman, n = block[i + 1] & 0x80, block[i + 1] & 0x7f
    value = block[i + 2:i + 2 + n]
    if not huffman:
        return int(value)
    bits = "".join("{:08b}".format(x) for x in value)
    digits, j = "", 0
    while len(bits) - j >= 5 and bits[j:] != "1" * (len(bits) - j):
        code = _DIGIT_CODES.get((5, int(bits[j:j + 5], 2)))
        if code is not None:
            digits, j = digits + code, j + 5
            continue
        code = _DIGIT_CODES.get((6, int(bits[j:j + 6], 2))) if len(bits) - j >= 6 else None
        if code is None:
            raise ValueError("status value %r is not Huffman-coded digits" % value)
        digits, j = digits + code, j + 6
    return int(digits)
