# A keeper that does what padx42-portd never does, to show that padx42 trusts nothing it is
# passed: it holds the port and the registration socket, and passes every connection, whoever
# opened it, to the latest registered service. On SIGUSR1 it closes every registration, as a
# keeper that ends does (the sockets stay, as systemd keeps them), and from then on answers each
# registration with a message that is none of the keeper's. Writes "ready" once the sockets are
# held, and one line per registration.
# Usage: python3 fakekeeper.py
import array, os, select, signal, socket, sys


class Junk(Exception):
    pass


def junk(signum, frame):
    raise Junk()


mode = "pass"
signal.signal(signal.SIGUSR1, junk)

tcp = socket.socket()
tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
tcp.bind(("127.0.0.1", 12349))
tcp.listen(64)
os.makedirs("/run/padx42", mode=0o755, exist_ok=True)
path = "/run/padx42/portd.sock"
if os.path.exists(path):
    os.unlink(path)
reg = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
reg.bind(path)
os.chmod(path, 0o666)
reg.listen(16)
print("ready", flush=True)
services = []
while True:
    try:
        ready, _, _ = select.select([tcp, reg] + services, [], [])
    except Junk:
        for s in services:
            s.close()
        services = []
        mode = "junk"
        print("junk", flush=True)
        continue
    for s in ready:
        if s is reg:
            c, _ = reg.accept()
            services.append(c)
            print("registration", flush=True)
            c.send(b"X" if mode == "junk" else b"R")
        elif s is tcp:
            c, _ = tcp.accept()
            if services:
                services[-1].sendmsg([b"P"], [(socket.SOL_SOCKET, socket.SCM_RIGHTS,
                                               array.array("i", [c.fileno()]))])
            c.close()
        else:
            if not s.recv(16):
                services.remove(s)
                s.close()
