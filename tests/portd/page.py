# A page reduced to its handshake, over HOST:PORT. Opens COUNT connections, each kept open, and
# prints what became of the last: "open" when the service keeps it HOLD seconds without a word
# (then it closes it), "closed CODE REASON" for the service's close frame, "message" for a text
# message, "unreachable" when the connection is closed before any handshake reply.
# Usage: python3 page.py HOST PORT HOLD [COUNT]
import base64, os, socket, struct, sys

host, port, hold = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
count = int(sys.argv[4]) if len(sys.argv) > 4 else 1


def handshake():
    s = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
    s.settimeout(5)
    s.connect((host, port))
    key = base64.b64encode(os.urandom(16)).decode()
    name = "[%s]" % host if ":" in host else host
    try:
        s.sendall(("GET / HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n"
                   % (name, port, key)).encode())
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                return s, None
            data += chunk
    except (ConnectionResetError, BrokenPipeError):
        return s, None
    head, data = data.split(b"\r\n\r\n", 1)
    if b" 101 " not in head.split(b"\r\n")[0]:
        sys.exit("handshake refused: %r" % head)
    return s, data


held = []
for i in range(count - 1):
    s, rest = handshake()
    if rest is None:
        print("unreachable after %d" % i)
        sys.exit(0)
    held.append(s)
s, data = handshake()
if data is None:
    print("unreachable")
    sys.exit(0)
s.settimeout(hold)
try:
    while len(data) < 2:
        chunk = s.recv(4096)
        if not chunk:
            print("dropped")
            sys.exit(0)
        data += chunk
except socket.timeout:
    print("open")
    s.sendall(b"\x88\x80" + os.urandom(4))  # a close frame without a body, masked
    s.settimeout(5)
    while s.recv(4096):
        pass
    sys.exit(0)
s.settimeout(5)
length = data[1] & 0x7f
while len(data) < 2 + length:
    data += s.recv(4096)
if data[0] & 0x0f != 8:
    print("message")
    sys.exit(0)
code = struct.unpack("!H", data[2:4])[0] if length >= 2 else 0
print("closed %d %s" % (code, data[4:2 + length].decode()))
