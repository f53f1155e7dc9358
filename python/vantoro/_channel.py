"""The apartment of a Python process: its connections, the objects it exports (event sinks, the
activation agent) and the proxies it holds, served from one thread by one wait loop."""

import collections
import os
import select
import socket
import struct
import time
import uuid
import weakref

from . import _wire as w
from ._errors import ComError, hresult_text
from . import _errors as e

_IUNKNOWN_QI, _IUNKNOWN_ADDREF, _IUNKNOWN_TYPELIB = 0, 1, 256
_MAX_NESTING = 64


def runtime_directory():
    base = os.environ.get("XDG_RUNTIME_DIR")
    if base and os.path.isabs(base):
        path = os.path.join(base, "vantoro")
    else:
        path = "/tmp/vantoro-%d" % os.getuid()
    os.makedirs(path, mode=0o700, exist_ok=True)
    st = os.stat(path)
    if st.st_uid != os.getuid() or st.st_mode & 0o077:
        raise ComError(e.E_ACCESSDENIED, description="%s is not private to this user" % path)
    return path


def call_timeout():
    text = os.environ.get("VANTORO_CALL_TIMEOUT_MS", "")
    try:
        ms = int(text)
        if ms > 0:
            return ms / 1000.0
    except ValueError:
        pass
    return 30.0


class UnixTransport:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            self.sock.connect(path)
        except OSError as exc:
            self.sock.close()
            raise ComError(e.RPC_S_SERVER_UNAVAILABLE_HR, description="cannot connect to %s: %s" % (path, exc.strerror))
        creds = self.sock.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
        _, uid, _ = struct.unpack("3i", creds)
        if uid != os.getuid():
            self.sock.close()
            raise ComError(e.E_ACCESSDENIED, description="%s belongs to another user" % path)
        self.sock.setblocking(False)

    def fileno(self):
        return self.sock.fileno()

    def pending(self):
        return False

    def send(self, data):
        view = memoryview(data)
        while view:
            try:
                n = self.sock.send(view)
                view = view[n:]
            except BlockingIOError:
                select.select([], [self.sock], [], 1.0)

    def receive(self):
        """Bytes that have arrived; b"" at the end of the stream, None when nothing is there."""
        try:
            return self.sock.recv(65536)
        except BlockingIOError:
            return None
        except OSError:
            return b""

    def idle(self):
        pass

    def close(self):
        self.sock.close()


class Pending:
    __slots__ = ("reply", "done")

    def __init__(self):
        self.reply = None
        self.done = False


class Connection:
    def __init__(self, apartment, transport, expected_peer=None, machine=None):
        self.apartment = apartment
        self.transport = transport
        self.machine = machine
        self.peer = expected_peer
        self.peer_chains = False
        self.hello_seen = False
        self.closed = False
        self.buffer = bytearray()
        self.next_call = 1
        self.calls = {}
        self.proxies = {}          # object id -> weakref to ProxyState
        self.credited = collections.Counter()   # our exports: references this peer holds
        hello = w.Writer().u32(w.HELLO_MAGIC).u16(1).guid(apartment.id).u32(os.getpid()).utf8("")
        self.send(w.HELLO, hello.b)
        self.send(w.PING, w.Writer().u64(w.CHAINS_NONCE).b)

    def send(self, kind, body):
        if self.closed:
            raise ComError(e.RPC_E_DISCONNECTED)
        try:
            self.transport.send(w.frame(kind, body))
        except OSError:
            self.lost()
            raise ComError(e.RPC_E_DISCONNECTED)

    def lost(self, reason=None):
        if self.closed:
            return
        self.closed = True
        try:
            self.transport.close()
        except OSError:
            pass
        for oid in list(self.credited):
            self.apartment.take_back(self, oid, self.credited[oid])
        self.credited.clear()
        for p in self.calls.values():
            p.done = True
        self.apartment.forget(self)

    def close(self):
        if not self.closed:
            try:
                self.send(w.GOODBYE, w.Writer().i32(0).utf8("").b)
            except ComError:
                pass
            self.lost()

    def frames(self):
        while len(self.buffer) >= 8:
            length, kind, flags, reserved = struct.unpack_from("<IBBH", self.buffer)
            if length > w.MAX_BODY or flags or reserved:
                raise w.Malformed("bad frame header")
            if len(self.buffer) < 8 + length:
                return
            body = bytes(self.buffer[8:8 + length])
            del self.buffer[:8 + length]
            yield kind, body


class ProxyState:
    """The references this process holds on one object of one connection; released in one
    RELEASE entry when the last Python object using it goes."""

    def __init__(self, conn, ref):
        self.conn = conn
        self.oid = ref.oid
        self.iid = ref.iid
        self.ref = ref
        self.count = 0
        self.released = False
        self._count_box = [0]
        self._finalizer = weakref.finalize(self, Apartment.release_later, conn, ref.oid, self._count_box)

    def add(self, n):
        self.count += n
        self._count_box[0] = self.count

    def release(self):
        if not self.released:
            self.released = True
            self._finalizer()


class Export:
    def __init__(self, obj, oid, iids):
        self.obj = obj
        self.oid = oid
        self.iids = set(iids)
        self.total = 0


class Apartment:
    _instance = None

    @classmethod
    def get(cls):
        if cls._instance is None or cls._instance.pid != os.getpid():
            cls._instance = Apartment()
        return cls._instance

    def __init__(self):
        self.pid = os.getpid()
        self.id = uuid.UUID(bytes=os.urandom(16))
        self.connections = []
        self.exports = {}
        self.stack = []            # chains of the incoming calls being served, innermost last
        self.held = collections.deque()
        self.held_releases = collections.deque()
        self.releases = []         # (conn, oid, count) to send at the next chance
        self.depth = 0
        self.in_send = False
        self.timeout = call_timeout()

    # --- connections ---------------------------------------------------------------------------

    def connection_to(self, apartment_id, endpoint, machine=None):
        for c in self.connections:
            if not c.closed and c.peer == apartment_id:
                return c
        if apartment_id == self.id:
            raise ComError(e.E_UNEXPECTED, description="a reference to this apartment's own object")
        if not endpoint:
            raise ComError(e.RPC_S_SERVER_UNAVAILABLE_HR, description="the apartment has no endpoint")
        if endpoint.startswith("tls:"):
            from . import _remote
            name, _, route = endpoint[4:].partition("/")
            transport = _remote.open_route(name, route)
            c = self.attach(transport, apartment_id, machine=name)
        elif endpoint.startswith("apartment:"):
            c = self.attach(UnixTransport(self._socket_path(endpoint)), apartment_id)
        else:
            c = self.attach(UnixTransport(endpoint), apartment_id)
        return c

    def _socket_path(self, endpoint):
        guid = endpoint[len("apartment:"):]
        for name in (guid, guid.strip("{}"), guid.upper(), guid.strip("{}").upper(), guid.lower(), guid.strip("{}").lower()):
            path = os.path.join(runtime_directory(), name + ".sock")
            if os.path.exists(path):
                return path
        return os.path.join(runtime_directory(), guid + ".sock")

    def attach(self, transport, expected_peer=None, machine=None):
        c = Connection(self, transport, expected_peer, machine)
        self.connections.append(c)
        deadline = time.monotonic() + self.timeout
        while not c.hello_seen and not c.closed:
            if time.monotonic() > deadline:
                c.lost()
                raise ComError(e.RPC_E_TIMEOUT, description="no HELLO from the peer")
            self.pump(min(0.5, max(0.0, deadline - time.monotonic())))
        if c.closed:
            raise ComError(e.RPC_E_DISCONNECTED, description="the peer closed the connection at once")
        return c

    def forget(self, conn):
        if conn in self.connections:
            self.connections.remove(conn)

    # --- references ----------------------------------------------------------------------------

    def import_ref(self, conn, ref):
        """A reference read over conn: a proxy state (holding the references it carries)."""
        if ref.apartment == self.id:
            ex = self.exports.get(ref.oid)
            return ex.obj if ex else None
        if ref.apartment == conn.peer:
            target, carried = conn, 1
        else:
            endpoint = self._endpoint_read(conn, ref)
            target = self.connection_to(ref.apartment, endpoint)
            carried = 0
            ref = w.Ref(ref.apartment, endpoint, ref.oid, ref.iid, ref.form, ref.libid, ref.major, ref.minor)
        state = self.proxy(target, ref)
        if carried:
            state.add(carried)
        else:
            hr, _, _ = self.call(target, ref.oid, w.IID_IUnknown, _IUNKNOWN_ADDREF, [w.Typed(w.VT_UI4, 1)])
            if hr < 0:
                raise ComError(hr, description="the object's apartment did not take the reference")
            state.add(1)
        return state

    @staticmethod
    def _endpoint_read(conn, ref):
        """Where a reference read over conn is reached: on a link to another machine a path of
        that machine becomes its route there, and a route of this machine a local endpoint."""
        endpoint = ref.endpoint
        if conn.machine is None or endpoint.startswith("apartment:"):
            return endpoint
        if endpoint.startswith("tls:"):
            from . import _remote
            name, _, route = endpoint[4:].partition("/")
            return route if name.lower() == _remote.this_computer_name().lower() else endpoint
        return "tls:%s/apartment:%s" % (conn.machine, w.guid_text(ref.apartment))

    def proxy(self, conn, ref):
        existing = conn.proxies.get(ref.oid)
        state = existing() if existing else None
        if state is None or state.released:
            state = ProxyState(conn, ref)
            conn.proxies[ref.oid] = weakref.ref(state)
        return state

    def import_standalone(self, data):
        ref = w.parse_standalone(data)
        conn = self.connection_to(ref.apartment, ref.endpoint)
        state = self.proxy(conn, ref)
        hr, _, _ = self.call(conn, ref.oid, w.IID_IUnknown, _IUNKNOWN_ADDREF, [w.Typed(w.VT_UI4, 1)])
        if hr < 0:
            raise ComError(hr, description="the object named by the reference is gone")
        state.add(1)
        return state

    @staticmethod
    def release_later(conn, oid, box):
        apt = conn.apartment
        if conn.proxies.get(oid) is not None and conn.proxies[oid]() is None:
            del conn.proxies[oid]
        if box[0] > 0 and not conn.closed:
            apt.releases.append((conn, oid, box[0]))
            box[0] = 0
            if not apt.in_send:
                apt.flush_releases()

    def flush_releases(self):
        while self.releases:
            batch = {}
            for conn, oid, count in self.releases:
                batch.setdefault(conn, []).append((oid, count))
            self.releases = []
            for conn, entries in batch.items():
                if conn.closed:
                    continue
                for start in range(0, len(entries), 4096):
                    part = entries[start:start + 4096]
                    body = w.Writer().u32(len(part))
                    for oid, count in part:
                        body.u64(oid).u32(count)
                    try:
                        self._send(conn, w.RELEASE, body.b)
                    except ComError:
                        pass

    def _send(self, conn, kind, body):
        self.in_send = True
        try:
            conn.send(kind, body)
        finally:
            self.in_send = False

    def export(self, obj, iids):
        oid = 0
        while oid <= 65535 or oid in self.exports:
            oid = int.from_bytes(os.urandom(8), "little")
        ex = Export(obj, oid, iids)
        self.exports[oid] = ex
        obj._vantoro_export = ex
        return ex

    def ref_for(self, conn, value):
        """The reference to write for value over conn (rule 1 credits our own exports)."""
        ex = getattr(value, "_vantoro_export", None)
        if ex is not None:
            if ex.oid not in self.exports:
                self.exports[ex.oid] = ex
            conn.credited[ex.oid] += 1
            ex.total += 1
            iid = next(iter(ex.iids))
            return w.Ref(self.id, "", ex.oid, iid, 1)
        state = getattr(value, "_vantoro_ref", None)
        if state is not None:
            if callable(state):
                state = state()
            r = state.ref
            if state.conn is conn:
                return r
            return r
        raise TypeError("not an object: %r" % (value,))

    def take_back(self, conn, oid, count):
        ex = self.exports.get(oid)
        if ex is None:
            return
        held = conn.credited.get(oid, 0)
        count = min(count, held)
        if count <= 0:
            return
        conn.credited[oid] = held - count
        if conn.credited[oid] == 0:
            del conn.credited[oid]
        ex.total -= count
        if ex.total <= 0 and not getattr(ex.obj, "_vantoro_keep", False):
            del self.exports[oid]

    # --- calls ---------------------------------------------------------------------------------

    def call(self, conn, oid, iid, method, args, timeout=None):
        """One CALL; (HRESULT, error information or None, result values)."""
        self.flush_releases()
        if conn.closed:
            return e.RPC_E_DISCONNECTED, None, []
        if self.depth >= _MAX_NESTING:
            return e.RPC_E_CALL_REJECTED, None, []
        call_id = conn.next_call
        conn.next_call += 1
        body = w.Writer().u32(call_id).u64(oid).guid(iid).u16(method)
        if conn.peer_chains:
            if self.stack:
                body.u16(1).u64(self.stack[-1])
            else:
                body.u16(3).u64(self._new_chain())
        else:
            body.u16(0)
        w.write_values(body, args, lambda v: self.ref_for(conn, v))
        pending = Pending()
        conn.calls[call_id] = pending
        try:
            self._send(conn, w.CALL, body.b)
        except ComError:
            del conn.calls[call_id]
            return e.RPC_E_DISCONNECTED, None, []
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        self.depth += 1
        try:
            while not pending.done:
                left = deadline - time.monotonic()
                if left <= 0:
                    conn.calls.pop(call_id, None)
                    return e.RPC_E_TIMEOUT, None, []
                self.pump(min(left, 1.0))
        finally:
            self.depth -= 1
        conn.calls.pop(call_id, None)
        if pending.reply is None:
            return e.RPC_E_DISCONNECTED, None, []
        return self._read_reply(conn, pending.reply)

    def _read_reply(self, conn, body):
        r = w.Reader(body)
        r.u32()
        hr = r.i32()
        info = None
        if r.u8():
            info = {"iid": r.guid(), "source": r.wstr(), "description": r.wstr(), "helpfile": r.wstr(), "helpcontext": r.u32()}
        results = w.read_values(r, lambda ref: self.import_ref(conn, ref))
        r.done()
        # RELEASEs held back while this reply was unread (rule 5) go now.
        keep = collections.deque()
        while self.held_releases:
            c, b = self.held_releases.popleft()
            if c is conn:
                self._apply_release(c, b)
            else:
                keep.append((c, b))
        self.held_releases = keep
        return hr, info, results

    def _new_chain(self):
        chain = 0
        while chain == 0:
            chain = int.from_bytes(os.urandom(8), "little")
        return chain

    # --- the wait loop -------------------------------------------------------------------------

    def wait(self, done, timeout):
        """Serves incoming calls until done() or timeout seconds have passed; done()'s answer."""
        deadline = time.monotonic() + timeout
        while not done():
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            self.pump(min(left, 0.5))
        return True

    def pump(self, timeout):
        """Waits at most timeout seconds for frames and handles those that arrived."""
        self.flush_releases()
        conns = [c for c in self.connections if not c.closed]
        for c in conns:
            c.transport.idle()
        if not conns:
            time.sleep(min(timeout, 0.05))
            return
        ready = [c for c in conns if c.transport.pending()]
        if not ready:
            try:
                readable, _, _ = select.select(conns_fds(conns), [], [], max(0.0, timeout))
            except InterruptedError:
                return
            ready = [c for c in conns if c.transport.fileno() in readable]
        for c in ready:
            data = c.transport.receive()
            if data is None:
                continue
            if data == b"":
                c.lost()
                continue
            c.buffer += data
            try:
                for kind, body in c.frames():
                    self._handle(c, kind, body)
                    if c.closed:
                        break
            except (w.Malformed, struct.error, UnicodeDecodeError) as exc:
                self._violation(c, str(exc))

    def _violation(self, conn, text):
        if conn.closed:
            return
        try:
            conn.send(w.GOODBYE, w.Writer().i32(e.RPC_E_INVALID_DATA).utf8(text[:1024]).b)
        except ComError:
            pass
        conn.lost()

    def _handle(self, conn, kind, body):
        if not conn.hello_seen:
            if kind != w.HELLO:
                raise w.Malformed("a frame before HELLO")
            r = w.Reader(body)
            if r.u32() != w.HELLO_MAGIC or r.u16() != 1:
                raise w.Malformed("not a HELLO of version 1")
            peer = r.guid()
            r.u32()
            r.utf8()
            r.done()
            if peer == self.id or (conn.peer is not None and peer != conn.peer):
                raise w.Malformed("HELLO from an unexpected apartment")
            conn.peer = peer
            conn.hello_seen = True
            return
        if kind == w.HELLO:
            raise w.Malformed("a second HELLO")
        if kind == w.REPLY:
            call_id = struct.unpack_from("<I", body)[0] if len(body) >= 4 else 0
            p = conn.calls.get(call_id)
            if p is not None:
                p.reply = body
                p.done = True
            elif 0 < call_id < conn.next_call:
                # The late reply of a call that timed out: its references go back.
                try:
                    self._read_reply(conn, body)
                except ComError:
                    pass
            else:
                raise w.Malformed("a REPLY for a call never made")
        elif kind == w.CALL:
            self._incoming(conn, body)
        elif kind == w.RELEASE:
            unread = any(p.reply is not None for p in conn.calls.values())
            if unread or any(c is conn for c, _ in self.held):
                self.held_releases.append((conn, body))
            else:
                self._apply_release(conn, body)
        elif kind == w.PING:
            r = w.Reader(body)
            nonce = r.u64()
            r.done()
            if nonce == w.CHAINS_NONCE:
                conn.peer_chains = True
            self._send(conn, w.PONG, w.Writer().u64(nonce).b)
        elif kind == w.PONG:
            pass
        elif kind == w.GOODBYE:
            conn.lost()
        else:
            raise w.Malformed("unknown frame kind %d" % kind)

    def _apply_release(self, conn, body):
        r = w.Reader(body)
        n = r.u32()
        if not 1 <= n <= 4096:
            raise w.Malformed("bad RELEASE count")
        entries = [(r.u64(), r.u32()) for _ in range(n)]
        r.done()
        for oid, count in entries:
            self.take_back(conn, oid, count)

    def _incoming(self, conn, body):
        r = w.Reader(body)
        call_id, oid, iid, method, flags = r.u32(), r.u64(), r.guid(), r.u16(), r.u16()
        chain = None
        if flags & ~3 or (flags & 2 and not flags & 1):
            raise w.Malformed("bad CALL flags")
        if flags & 1:
            chain = r.u64()
            if chain == 0:
                raise w.Malformed("a chain id of 0")
        if call_id == 0:
            raise w.Malformed("a call id of 0")
        starts = bool(flags & 2)
        if self.stack and starts and chain not in self.stack:
            self.held.append((conn, (call_id, oid, iid, method, chain, r)))
            return
        self._serve(conn, call_id, oid, iid, method, chain, r)

    def _serve(self, conn, call_id, oid, iid, method, chain, r):
        self.stack.append(chain if chain is not None else self._new_chain())
        try:
            try:
                args = w.read_values(r, lambda ref: self.import_ref(conn, ref))
                r.done()
                hr, results = self._dispatch(conn, oid, iid, method, args)
            except (w.Malformed, struct.error, UnicodeDecodeError) as exc:
                self._violation(conn, str(exc))
                return
            body = w.Writer().u32(call_id).i32(hr).u8(0)
            try:
                w.write_values(body, results, lambda v: self.ref_for(conn, v))
            except (TypeError, ValueError, OverflowError, struct.error):
                body = w.Writer().u32(call_id).i32(e.DISP_E_TYPEMISMATCH).u8(0).u16(0)
            if not conn.closed:
                try:
                    self._send(conn, w.REPLY, body.b)
                except ComError:
                    pass
        finally:
            self.stack.pop()
        if not self.stack:
            while self.held and not self.stack:
                c, held = self.held.popleft()
                if not c.closed:
                    self._serve(c, *held)
            keep = collections.deque()
            while self.held_releases:
                c, b = self.held_releases.popleft()
                if any(h[0] is c for h in self.held):
                    keep.append((c, b))
                elif not c.closed:
                    self._apply_release(c, b)
            self.held_releases = keep

    def _dispatch(self, conn, oid, iid, method, args):
        ex = self.exports.get(oid)
        if ex is None:
            return e.CO_E_OBJNOTCONNECTED, []
        if iid == w.IID_IUnknown and method == _IUNKNOWN_ADDREF:
            count = args[0] if args and isinstance(args[0], int) else 0
            if not 1 <= count <= 65536:
                return e.E_INVALIDARG, []
            conn.credited[oid] += count
            ex.total += count
            return 0, []
        if conn.credited.get(oid, 0) <= 0:
            return e.CO_E_OBJNOTCONNECTED, []
        if iid == w.IID_IUnknown:
            if method == _IUNKNOWN_QI:
                wanted = args[0] if args else None
                if wanted in ex.iids or wanted in (w.IID_IUnknown, w.IID_IDispatch):
                    return 0, [w.Typed(w.VT_UNKNOWN, ex.obj)]
                return e.E_NOINTERFACE, []
            return e.E_NOTIMPL, []
        if iid not in ex.iids and iid != w.IID_IDispatch:
            return e.E_NOINTERFACE, []
        if method == 3:
            return 0, [w.Typed(w.VT_UI4, 0)]
        if method in (4, 5):
            if method == 5:
                names = args[2].items if len(args) > 2 and isinstance(args[2], w.Array) else []
                return e.DISP_E_UNKNOWNNAME, [w.Array(w.VT_I4, [(len(names), 0)], [-1] * len(names))]
            return e.E_NOTIMPL, []
        if method != 6 or len(args) != 8:
            return e.RPC_E_INVALID_DATA, []
        dispid, _, _, wflags, arguments = args[0], args[1], args[2], args[3], args[4]
        byref = args[6].items if isinstance(args[6], w.Array) and args[6].dims else []
        positional = list(reversed(arguments.items if isinstance(arguments, w.Array) and arguments.dims else []))
        hr, result, excep = ex.obj._vantoro_invoke(dispid, wflags, positional)
        byref_results = w.Array(w.VT_VARIANT, [(len(byref), 0)], list(arguments.items if byref else []))
        source, description = (excep or (None, None))
        scode = hr if excep else 0
        results = [w.Typed(w.VT_VARIANT, result), byref_results, w.Typed(w.VT_UI2, 0),
                   w.Typed(w.VT_BSTR, source), w.Typed(w.VT_BSTR, description), w.Typed(w.VT_BSTR, None),
                   w.Typed(w.VT_UI4, 0), w.Typed(w.VT_I4, scode), w.Typed(w.VT_UI4, 0)]
        return (e.DISP_E_EXCEPTION if excep else hr), results


def conns_fds(conns):
    return [c.transport.fileno() for c in conns]
