"""HTTP/2 on the wire for the black-box tests, written by hand with the
standard library only: frames, the few HPACK bytes the tests need, and a TLS
connection (ALPN "h2") that sends and reads frame by frame.
"""
import socket
import ssl
import struct

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, CONTINUATION = 0, 1, 3, 4, 6, 7, 9
END_STREAM, ACK, END_HEADERS = 0x1, 0x1, 0x4
SETTINGS_ENABLE_PUSH, SETTINGS_INITIAL_WINDOW_SIZE = 0x2, 0x4
MAX_FRAME = 16384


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


def settings(*entries):
    """A SETTINGS frame with (identifier, value) entries."""
    return frame(SETTINGS, 0, 0, b"".join(struct.pack(">HI", k, v) for k, v in entries))


GET, POST = b"\x82", b"\x83"  # :method from the static table


def request(method_byte, path, extra=b""):
    """A request's header block: :method by its static index byte, :scheme
    https, :path and :authority as literals, then extra."""
    return method_byte + b"\x87" + literal(0x04, path) + literal(0x01, b"127.0.0.1") + extra


class H2Conn:
    """A TLS connection that speaks HTTP/2 (ALPN "h2") frame by frame, on a
    socket with the receive buffer rcvbuf when given. The handshake fails
    after timeout seconds. One thread uses it at a time."""

    def __init__(self, host, port, cafile, rcvbuf=None, timeout=10):
        self.sock = raw_tls(host, port, cafile, rcvbuf=rcvbuf, timeout=timeout)
        self.buf = b""

    def send(self, data):
        self.sock.sendall(data)

    def read_frame(self, timeout):
        """(type, flags, stream, payload), or None at the time-out or the end."""
        self.sock.settimeout(timeout)
        while True:
            if len(self.buf) >= 9:
                n = int.from_bytes(self.buf[:3], "big")
                if len(self.buf) >= 9 + n:
                    ftype, flags, stream = struct.unpack(">BBI", self.buf[3:9])
                    payload = self.buf[9:9 + n]
                    self.buf = self.buf[9 + n:]
                    return ftype, flags, stream & 0x7fffffff, payload
            try:
                chunk = self.sock.recv(65536)
            except (socket.timeout, ssl.SSLError, OSError):
                return None
            if not chunk:
                return None
            self.buf += chunk

    def close(self):
        self.sock.close()


def raw_tls(host, port, cafile, rcvbuf=None, maxseg=None, timeout=None):
    """A TLS connection (ALPN "h2") on a socket with a small receive buffer
    and segment size when given, so that a peer that never reads fills the
    server's socket soon; with timeout, its connect and handshake fail after
    that many seconds."""
    raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    if maxseg:
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, maxseg)
    raw.settimeout(timeout)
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


WINDOW_UPDATE = 8


def field(name, value, indexed=False):
    """A literal field with a new name, added to the peer's dynamic table
    when indexed (else not indexed)."""
    return (bytes([0x40 if indexed else 0x00]) + hpack_int(len(name), 7) + name
            + hpack_int(len(value), 7) + value)


def window_update(stream, n):
    return frame(WINDOW_UPDATE, 0, stream, struct.pack(">I", n))
