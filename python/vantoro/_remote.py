"""Objects on another machine through its TLS entry point (docs/remote.md), with the login
imported by vantoro-remote import-login."""

import hashlib
import os
import re
import select
import socket
import ssl
import struct
import tempfile
import threading
import time

from . import _errors as e
from . import _wire as w
from ._channel import Apartment, runtime_directory
from ._errors import ComError

_DATA, _PING, _PONG, _OPEN, _WELCOME, _REFUSE = 1, 2, 3, 4, 5, 6
_MAX_CHUNK = 1024 * 1024
_REMOTE_ACTIVATOR = 1
_REMOTE_CREATE_INSTANCE = 1


def _config_home():
    base = os.environ.get("XDG_CONFIG_HOME")
    if not base or not os.path.isabs(base):
        base = os.path.join(os.path.expanduser("~"), ".config")
    return os.path.join(base, "vantoro")


def _sections(path):
    """{section title (lower case): {name (lower case): value}} of an ini-style file, or None
    when it does not exist; refused when others may change it (it decides whom we trust)."""
    try:
        st = os.stat(path)
    except FileNotFoundError:
        return None
    if st.st_uid != os.getuid() or st.st_mode & 0o022:
        raise ComError(e.E_ACCESSDENIED, description="%s can be changed by other users; it is not used" % path)
    sections, current = {}, None
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line or line[0] in "#;":
                continue
            if line.startswith("[") and line.endswith("]"):
                current = sections.setdefault(" ".join(line[1:-1].split()).lower(), {})
            elif "=" in line and current is not None:
                name, _, value = line.partition("=")
                current[name.strip().lower()] = value.strip()
    return sections


def _own_settings():
    conf = _sections(os.path.join(_config_home(), "remote.conf")) or {}
    return conf.get("remote", {})


def this_computer_name():
    try:
        name = _own_settings().get("machine-name")
    except (ComError, OSError):
        name = None
    return name or socket.gethostname()


def _keepalive_seconds():
    try:
        return max(1, min(3600, int(_own_settings().get("keepalive-seconds", "30"))))
    except (ValueError, ComError, OSError):
        return 30


def _handshake_seconds():
    try:
        return max(1, min(300, int(_own_settings().get("handshake-timeout-seconds", "10"))))
    except (ValueError, ComError, OSError):
        return 10


def _private_text(path):
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return None
    if not os.path.isfile(path) or os.path.islink(path) or st.st_uid != os.getuid() or st.st_mode & 0o077:
        raise ComError(e.E_ACCESSDENIED, description="The login %s can be read by other users (mode %04o); it is not used"
                       % (path, st.st_mode & 0o777))
    with open(path, encoding="utf-8") as f:
        return f.read()


def load_login(machine):
    """(address, port, pinned fingerprint, account certificate PEM, account key PEM)."""
    known = _sections(os.path.join(_config_home(), "remote-machines.conf")) or {}
    entry = known.get("machine " + machine.lower())
    if entry is None:
        raise ComError(e.E_ACCESSDENIED, description="there is no login for the machine %s" % machine)
    bundle = _private_text(os.path.join(_config_home(), "remote", "logins", machine.lower() + ".login"))
    if bundle is None:
        raise ComError(e.E_ACCESSDENIED, description="there is no login for the machine %s" % machine)
    blocks = re.findall(r"-----BEGIN ([A-Z ]+)-----.*?-----END \1-----", bundle, re.S)
    pems = re.findall(r"(-----BEGIN ([A-Z ]+)-----.*?-----END \2-----)", bundle, re.S)
    certs = [p for p, kind in pems if kind == "CERTIFICATE"]
    keys = [p for p, kind in pems if kind == "PRIVATE KEY"]
    if len(certs) != 2 or len(keys) != 1 or not blocks:
        raise ComError(e.E_FAIL, description="the login for %s is damaged" % machine)
    pin = entry.get("certificate-sha256", "").replace(":", "").lower()
    return entry.get("address", machine), int(entry.get("port", "47010")), pin, certs[1], keys[0]


class TlsTransport:
    """An RPC stream in DATA chunks over a TLS 1.3 link to an entry point."""

    def __init__(self, machine, route):
        address, port, pin, cert, key = load_login(machine)
        self.keepalive = _keepalive_seconds()
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_3
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE   # the machine is trusted by its pinned fingerprint below
        ctx.options |= ssl.OP_NO_TICKET
        # The ssl module loads a key only from a file: a private one, gone right after.
        fd, path = tempfile.mkstemp(dir=runtime_directory(), prefix="login-")
        try:
            with os.fdopen(fd, "w") as f:
                f.write(cert + "\n" + key + "\n")
            ctx.load_cert_chain(path)
        finally:
            os.unlink(path)
        timeout = _handshake_seconds()
        try:
            raw = socket.create_connection((address, port), timeout=timeout)
        except OSError as exc:
            raise ComError(e.RPC_S_SERVER_UNAVAILABLE_HR, description="%s (%s port %d): %s" % (machine, address, port, exc))
        try:
            self.sock = ctx.wrap_socket(raw, server_hostname=None)
            peer = self.sock.getpeercert(binary_form=True)
        except (OSError, ssl.SSLError) as exc:
            raw.close()
            raise ComError(e.RPC_S_SERVER_UNAVAILABLE_HR if not isinstance(exc, ssl.SSLError) else e.E_ACCESSDENIED,
                           description="%s refused the login: %s" % (machine, exc))
        if not peer or hashlib.sha256(peer).hexdigest() != pin:
            self.sock.close()
            raise ComError(e.E_ACCESSDENIED, description="%s's certificate is not the one its login names" % machine)
        self.lock = threading.Lock()
        self.inbox = bytearray()
        self.chunks = bytearray()
        self.last_sent = time.monotonic()
        try:
            self._write_chunk(_OPEN, route.encode("ascii"))
            kind, body = self._read_chunk_blocking(timeout)
        except (OSError, ssl.SSLError, EOFError):
            self.sock.close()
            raise ComError(e.E_ACCESSDENIED, description="%s refused the login" % machine)
        if kind == _REFUSE and len(body) == 4:
            self.sock.close()
            raise ComError(struct.unpack("<i", body)[0], description="%s refused the route %s" % (machine, route))
        if kind != _WELCOME:
            self.sock.close()
            raise ComError(e.RPC_E_INVALID_DATA, description="%s answered the route with chunk %d" % (machine, kind))
        self.sock.setblocking(False)
        self.closed = False
        self._pinger = threading.Thread(target=self._keep_alive, daemon=True)
        self._pinger.start()

    def _read_chunk_blocking(self, timeout):
        self.sock.settimeout(timeout)
        while True:
            chunk = self._next_chunk()
            if chunk is not None:
                return chunk
            data = self.sock.recv(65536)
            if not data:
                raise EOFError()
            self.chunks += data

    def _next_chunk(self):
        if len(self.chunks) < 5:
            return None
        kind, length = struct.unpack_from("<BI", self.chunks)
        if kind not in (_DATA, _PING, _PONG, _WELCOME, _REFUSE) or length > _MAX_CHUNK:
            raise w.Malformed("a chunk of kind %d and %d bytes" % (kind, length))
        if len(self.chunks) < 5 + length:
            return None
        body = bytes(self.chunks[5:5 + length])
        del self.chunks[:5 + length]
        return kind, body

    def _write_chunk(self, kind, body):
        data = memoryview(struct.pack("<BI", kind, len(body)) + body)
        while data:
            try:
                n = self.sock.send(data)
                data = data[n:]
            except (ssl.SSLWantWriteError, ssl.SSLWantReadError, BlockingIOError):
                select.select([], [self.sock], [], 1.0)
        self.last_sent = time.monotonic()

    def _keep_alive(self):
        # The entry point closes a link that shows no sign of life for the keep-alive bound,
        # also while the script does something else than wait in this package.
        period = self.keepalive / 3.0
        while not self.closed:
            time.sleep(min(period, 1.0))
            with self.lock:
                if self.closed:
                    return
                if time.monotonic() - self.last_sent >= period:
                    try:
                        self._write_chunk(_PING, b"")
                    except (OSError, ssl.SSLError):
                        return

    def fileno(self):
        return self.sock.fileno()

    def pending(self):
        return bool(self.inbox) or self.sock.pending() > 0

    def send(self, data):
        with self.lock:
            view = memoryview(bytes(data))
            while view:
                self._write_chunk(_DATA, bytes(view[:_MAX_CHUNK]))
                view = view[_MAX_CHUNK:]

    def receive(self):
        with self.lock:
            try:
                while True:
                    data = self.sock.recv(65536)
                    if not data:
                        return b"" if not self.inbox else self._take()
                    self.chunks += data
                    if not self.sock.pending():
                        break
            except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
                pass
            except (OSError, ssl.SSLError):
                return b""
            while True:
                chunk = self._next_chunk()
                if chunk is None:
                    break
                kind, body = chunk
                if kind == _DATA:
                    self.inbox += body
                elif kind == _PING:
                    self._write_chunk(_PONG, b"")
                elif kind != _PONG:
                    raise w.Malformed("chunk %d on an open link" % kind)
            return self._take() if self.inbox else None

    def _take(self):
        data = bytes(self.inbox)
        self.inbox.clear()
        return data

    def idle(self):
        pass

    def close(self):
        with self.lock:
            self.closed = True
            try:
                self.sock.close()
            except OSError:
                pass


def open_route(machine, route):
    return TlsTransport(machine, route)


def create(machine, clsid):
    apt = Apartment.get()
    link = apt.attach(TlsTransport(machine, "activation"), machine=machine)
    try:
        activator = apt.proxy(link, w.Ref(link.peer, "", _REMOTE_ACTIVATOR, w.IID_IDispatch))
        hr, _, _ = apt.call(link, _REMOTE_ACTIVATOR, w.IID_IUnknown, 1, [w.Typed(w.VT_UI4, 1)])
        if hr < 0:
            raise ComError(hr, description="%s's entry point has no activator" % machine)
        activator.add(1)
        from ._activation import invoke
        _, obj = invoke(apt, activator, _REMOTE_CREATE_INSTANCE, [w.guid_text(clsid), w.guid_text(w.IID_IDispatch)])
        return obj
    finally:
        # Closing the activation link tells the service to let go of the object, which this
        # process holds by now over its own link to the server's apartment.
        link.close()
