# Stands in for systemd's padx42-portd.socket: holds 127.0.0.1:12349, [::1]:12349 (where ::1
# exists) and the registration socket /run/padx42/portd.sock, and runs the keeper with them as
# systemd does (descriptors from 3, LISTEN_FDS, LISTEN_PID), again whenever it ends, as
# Restart= would; until the file STOP exists. Writes "ready" to stdout once the sockets are held.
# Usage: python3 holder.py KEEPER LOG PIDFILE STOP
import os, socket, sys, time

keeper, log, pidfile, stop = sys.argv[1:5]
port = 12349
held = []
# As systemd does: SO_REUSEADDR, so that connections of the port in TIME_WAIT do not stop it.
v4 = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
v4.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
v4.bind(("127.0.0.1", port))
v4.listen(128)
held.append(v4)
try:
    v6 = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    v6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    v6.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    v6.bind(("::1", port))
    v6.listen(128)
    held.append(v6)
except OSError:
    pass
os.makedirs("/run/padx42", mode=0o755, exist_ok=True)
os.chmod("/run/padx42", 0o755)
path = "/run/padx42/portd.sock"
if os.path.exists(path):
    os.unlink(path)
reg = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
reg.bind(path)
os.chmod(path, 0o666)
reg.listen(128)
held.append(reg)
print("ready", flush=True)

while not os.path.exists(stop):
    pid = os.fork()
    if pid == 0:
        out = os.open(log, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
        os.dup2(out, 2)
        # Above every descriptor the child may have, then down to 3, 4, ...
        high = [os.dup(s.fileno()) for s in held]
        moved = [os.dup(h) for h in high]
        for i, fd in enumerate(moved):
            os.dup2(fd, 3 + i, inheritable=True)
        env = dict(os.environ, LISTEN_FDS=str(len(held)), LISTEN_PID=str(os.getpid()))
        os.execve(keeper, [keeper], env)
    with open(pidfile + ".new", "w") as f:
        f.write("%d\n" % pid)
    os.rename(pidfile + ".new", pidfile)
    os.waitpid(pid, 0)
    time.sleep(0.2)
