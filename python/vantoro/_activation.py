"""Getting objects through the user's activation service (docs/activation.md): class
identifiers from the registry, the service started when none runs, the session, and the offering
process's agent."""

import os
import re
import shutil
import subprocess
import uuid

from . import _errors as e
from . import _wire as w
from ._channel import Apartment, runtime_directory
from ._errors import ComError

_ATTACH = 1
_FIND_CLASS_OBJECT, _FIND_ACTIVE_OBJECT = 6, 7
_AGENT_CREATE_INSTANCE, _AGENT_GET_ACTIVE_OBJECT, _AGENT_COMPLETE, _AGENT_SERVICE_ENDING = 1, 3, 4, 5
_PENDING_MARGIN = 5.0
_RETRIES_FOR_ENDING_SERVERS = 2
_MAX_STALE_ENTRIES = 16
_GONE = (e.CO_E_SERVER_STOPPING, e.RPC_E_DISCONNECTED, e.RPC_S_SERVER_UNAVAILABLE_HR, e.CO_E_OBJNOTCONNECTED)


def registry_path():
    base = os.environ.get("XDG_DATA_HOME")
    if not base or not os.path.isabs(base):
        base = os.path.join(os.path.expanduser("~"), ".local", "share")
    return os.path.join(base, "vantoro", "registry.reg")


def _registry_values():
    """The registry's keys (case-folded) and their default values."""
    try:
        with open(registry_path(), encoding="utf-8") as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return {}
    except OSError as exc:
        raise ComError(e._h(0x80040150), description="Could not read key from registry: %s" % exc)
    values = {}
    key = None
    for line in lines[1:]:
        if line.startswith("[") and line.endswith("]"):
            key = line[1:-1]
            if key.upper().startswith("HKEY_CLASSES_ROOT\\"):
                key = key[len("HKEY_CLASSES_ROOT\\"):]
            key = key.upper()
        elif line.startswith('@="') and line.endswith('"') and key is not None:
            values[key] = _unescape(line[3:-1])
    return values


def _unescape(text):
    out = bytearray()
    i = 0
    raw = text.encode("utf-8")
    simple = {ord("\\"): b"\\", ord('"'): b'"', ord("n"): b"\n", ord("r"): b"\r", ord("t"): b"\t"}
    while i < len(raw):
        c = raw[i]
        if c == 0x5C and i + 1 < len(raw):
            n = raw[i + 1]
            if n == ord("x") and i + 3 < len(raw) + 1:
                out.append(int(raw[i + 2:i + 4], 16))
                i += 4
                continue
            out += simple.get(n, bytes([n]))
            i += 2
            continue
        out.append(c)
        i += 1
    return out.decode("utf-8", "replace")


def clsid_of(target):
    """The class identifier of a ProgID or of a class identifier in registry form."""
    if isinstance(target, uuid.UUID):
        return target
    text = str(target).strip()
    if re.fullmatch(r"\{[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\}", text):
        return uuid.UUID(text[1:-1])
    if not text or "\\" in text or any(ord(ch) < 32 for ch in text):
        raise ComError(e.CO_E_CLASSSTRING, description="%r is no ProgID" % text)
    value = _registry_values().get((text + "\\Clsid").upper())
    try:
        return uuid.UUID(value.strip("{}")) if value else _missing(text)
    except ValueError:
        return _missing(text)


def _missing(text):
    raise ComError(e.CO_E_CLASSSTRING, description="%s is not registered as a ProgID" % text)


def activation_program():
    program = os.environ.get("VANTORO_ACTIVATION_PROGRAM")
    if program:
        return program
    here = os.path.dirname(os.path.abspath(__file__))
    # Installed as <prefix>/lib/python3/dist-packages/vantoro: the programs are in <prefix>/bin.
    for up in (4, 3, 5):
        candidate = os.path.normpath(os.path.join(here, *([".."] * up), "bin", "vantoro-activation"))
        if os.access(candidate, os.X_OK):
            return candidate
    return shutil.which("vantoro-activation")


class _Agent:
    """This process's agent: the service finishes requests through Complete."""

    def __init__(self, link):
        self.link = link
        self._vantoro_keep = True

    def _vantoro_invoke(self, dispid, wflags, args):
        if dispid == _AGENT_COMPLETE and len(args) == 4:
            request, result, found, description = args
            self.link.completed[request] = (result, found, description)
            return 0, None, None
        if dispid == _AGENT_SERVICE_ENDING:
            self.link.session = None
            return 0, None, None
        if dispid in (1, 2, 3):
            return e.MK_E_UNAVAILABLE, None, None
        return e.DISP_E_MEMBERNOTFOUND, None, None


class _Lifeline:
    def __init__(self):
        self._vantoro_keep = True

    def _vantoro_invoke(self, dispid, wflags, args):
        return e.DISP_E_MEMBERNOTFOUND, None, None


def invoke(apartment, state, dispid, args, flags=1, named=()):
    """IDispatch::Invoke on a proxy state; (result, raw results) or raises ComError."""
    rgvarg = w.Array(w.VT_VARIANT, [(len(args), 0)], list(reversed(args)))
    call_args = [w.Typed(w.VT_I4, dispid), w.Typed(w.VT_CLSID, w.GUID_NULL), w.Typed(w.VT_UI4, 0x409),
                 w.Typed(w.VT_UI2, flags), rgvarg, w.Array(w.VT_I4, [(len(named), 0)], list(named)),
                 w.Array(w.VT_UI2, [(len(args), 0)], [0] * len(args)), w.Typed(w.VT_BOOL, True)]
    hr, info, results = apartment.call(state.conn, state.oid, w.IID_IDispatch, 6, call_args)
    if hr < 0 or hr == e.S_FALSE and not results:
        if hr == e.DISP_E_EXCEPTION and len(results) >= 8:
            scode = results[7] or hr
            raise ComError(scode, description=results[4], source=results[3], helpfile=results[5],
                           helpcontext=results[6] or 0)
        info = info or {}
        raise ComError(hr, description=info.get("description"), source=info.get("source"),
                       helpfile=info.get("helpfile"), helpcontext=info.get("helpcontext", 0))
    return hr, (results[0] if results else None)


class ServiceLink:
    _instance = None

    @classmethod
    def get(cls):
        apt = Apartment.get()
        if cls._instance is None or cls._instance.apartment is not apt:
            cls._instance = ServiceLink(apt)
        return cls._instance

    def __init__(self, apartment):
        self.apartment = apartment
        self.session = None
        self.completed = {}
        self.next_request = 1
        self.agent = _Agent(self)
        apartment.export(self.agent, [w.IID_IDispatch])

    def _activator(self):
        path = os.path.join(runtime_directory(), "activation.ref")
        try:
            with open(path) as f:
                text = f.read()
        except FileNotFoundError:
            return None
        try:
            data = bytes.fromhex(text.split("\n", 1)[0].strip())
            return self.apartment.import_standalone(data)
        except (ValueError, w.Malformed, ComError):
            return None

    def _start_service(self):
        program = activation_program()
        if not program:
            raise ComError(e.CO_E_SERVER_EXEC_FAILURE, description="the program vantoro-activation was not found")
        try:
            done = subprocess.run([program], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE, timeout=15)
        except (OSError, subprocess.TimeoutExpired) as exc:
            raise ComError(e.CO_E_SERVER_EXEC_FAILURE, description="the activation service could not be started: %s" % exc)
        if done.returncode != 0:
            raise ComError(e.CO_E_SERVER_EXEC_FAILURE, description="the activation service could not be started: %s"
                           % done.stderr.decode("utf-8", "replace").strip())

    def get_session(self):
        if self.session is not None and not self.session.conn.closed:
            return self.session
        activator = self._activator()
        if activator is None:
            self._start_service()
            activator = self._activator()
            if activator is None:
                raise ComError(e.CO_E_SERVER_EXEC_FAILURE, description="the activation service started but cannot be reached")
        lifeline = _Lifeline()
        self.apartment.export(lifeline, [w.IID_IUnknown])
        _, session = invoke(self.apartment, activator, _ATTACH,
                            [w.Typed(w.VT_DISPATCH, self.agent), w.Typed(w.VT_UNKNOWN, lifeline), os.getpid()])
        lifeline._vantoro_keep = False
        if session is None:
            raise ComError(e.RPC_E_INVALID_DATA, description="the activation service gave no session")
        self.session = session
        return session

    def find(self, member, clsid, excluded):
        for attempt in range(2):
            session = self.get_session()
            request = self.next_request
            self.next_request += 1
            args = [w.guid_text(clsid), request, w.Array(w.VT_I4, [(len(excluded), 0)], list(excluded))]
            try:
                hr, result = invoke(self.apartment, session, member, args)
            except ComError as exc:
                if exc.hresult in (e.RPC_E_DISCONNECTED,) and attempt == 0:
                    self.session = None
                    continue
                raise
            if hr == e.S_FALSE:
                wait = (result / 1000.0 if isinstance(result, int) and result > 0 else 0) + _PENDING_MARGIN
                self.apartment.wait(lambda: request in self.completed or session.conn.closed, wait)
                if request not in self.completed:
                    if session.conn.closed:
                        self.session = None
                        continue
                    raise ComError(e.CO_E_SERVER_EXEC_FAILURE,
                                   description="the activation service did not finish the request within %d ms" % (wait * 1000))
                code, found, description = self.completed.pop(request)
                if code < 0:
                    raise ComError(code, description=description)
                result = found
            return _read_found(result)
        raise ComError(e.CO_E_SERVER_EXEC_FAILURE, description="the activation service went away twice during one request")


def _read_found(found):
    items = found.items if isinstance(found, w.Array) and found.dims else None
    if not items or len(items) < 3:
        raise ComError(e.RPC_E_INVALID_DATA, description="the activation service's answer is malformed")
    agent = items[1]
    data = bytes(agent.items) if isinstance(agent, w.Array) else b""
    return items[0], data, items[2]


def create_local(clsid, iid=w.IID_IDispatch):
    link = ServiceLink.get()
    excluded = []
    for attempt in range(_RETRIES_FOR_ENDING_SERVERS + 1):
        oid, agent_bytes, cookie = link.find(_FIND_CLASS_OBJECT, clsid, excluded)
        try:
            agent = link.apartment.import_standalone(agent_bytes)
            _, obj = invoke(link.apartment, agent, _AGENT_CREATE_INSTANCE, [cookie, w.guid_text(iid)])
            return obj
        except ComError as exc:
            if exc.hresult not in _GONE or attempt == _RETRIES_FOR_ENDING_SERVERS:
                raise
            excluded.append(oid)
    raise ComError(e.CO_E_SERVER_EXEC_FAILURE)


def get_active_local(clsid):
    link = ServiceLink.get()
    excluded = []
    while len(excluded) <= _MAX_STALE_ENTRIES:
        try:
            oid, agent_bytes, cookie = link.find(_FIND_ACTIVE_OBJECT, clsid, excluded)
        except ComError as exc:
            raise
        try:
            agent = link.apartment.import_standalone(agent_bytes)
            _, obj = invoke(link.apartment, agent, _AGENT_GET_ACTIVE_OBJECT, [cookie])
            if obj is not None:
                return obj
        except ComError as exc:
            if exc.hresult not in _GONE + (e.MK_E_UNAVAILABLE,):
                raise
        excluded.append(oid)
    raise ComError(e.MK_E_UNAVAILABLE)
