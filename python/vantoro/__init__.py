"""Scripting Vantoro's automation servers from Python.

    import vantoro
    server = vantoro.create("Vantoro.PartServer")
    print(server.GetPart("X1", ["PartNumber", "Quantity"]))

Objects are reached late-bound, by member name, through their IDispatch and type library.
Automation types map to Python: BSTR str, I4 int, R8 float, BOOL bool, arrays lists, EMPTY
None, objects Object. Failures raise ComError. See docs/python.md.
"""

import sys
import traceback
import uuid

from . import _activation
from . import _errors
from . import _wire as w
from ._channel import Apartment
from ._errors import ComError, hresult_text
from ._typelib import (INVOKE_FUNC, INVOKE_PROPERTYGET, INVOKE_PROPERTYPUT, TKIND_DISPATCH,
                       TypeLib, TypeLibError)
from ._wire import Typed

__all__ = ["create", "get_active", "ComError", "Object", "Typed", "pump", "run_events", "clsid_of",
           "hresult_text", "errors"]
try:
    from ._version import version as __version__
except ImportError:   # run from the source tree
    __version__ = "unknown"
errors = _errors

_DISPATCH_METHOD, _DISPATCH_PROPERTYGET, _DISPATCH_PROPERTYPUT = 1, 2, 4
_DISPID_PROPERTYPUT = -3


def clsid_of(target):
    """The class identifier (uuid.UUID) of a ProgID, or of a class identifier in registry form."""
    return _activation.clsid_of(target)


def create(target, machine=None):
    """A new object of a class, by ProgID or class identifier, started by COM when needed; on
    another machine when machine names one (a login for it must have been imported with
    vantoro-remote import-login)."""
    clsid = clsid_of(target)
    if machine and not _is_this_machine(machine):
        from . import _remote
        state = _remote.create(machine, clsid)
    else:
        state = _activation.create_local(clsid)
    return _wrap(state, clsid)


def get_active(target):
    """The object of a class registered in the running object table (MK_E_UNAVAILABLE when
    there is none)."""
    clsid = clsid_of(target)
    return _wrap(_activation.get_active_local(clsid), clsid)


def pump(timeout=0.0):
    """Serves what has arrived (events, releases) for at most timeout seconds."""
    Apartment.get().pump(timeout)


def run_events(until=None, timeout=None):
    """Serves events until until() is true or timeout seconds have passed (None: without end,
    until every connection is gone or KeyboardInterrupt). Returns whether until() became true."""
    import time
    apt = Apartment.get()
    deadline = None if timeout is None else time.monotonic() + timeout
    while True:
        if until is not None and until():
            return True
        if deadline is not None and time.monotonic() >= deadline:
            return False
        if not apt.connections:
            return False
        left = 0.5 if deadline is None else max(0.0, min(0.5, deadline - time.monotonic()))
        apt.pump(left)


def _is_this_machine(name):
    import socket
    low = name.lower()
    if low in ("localhost", "127.0.0.1", "::1"):
        return True
    host = socket.gethostname().lower()
    if low == host or low.split(".")[0] == host.split(".")[0] and "." in low:
        return True
    from . import _remote
    return _remote.this_computer_name().lower() == low


def _wrap(state, clsid=None):
    if state is None:
        return None
    if isinstance(state, Object):
        return state
    if not hasattr(state, "conn"):
        return state   # one of this process's own objects, handed back
    return Object(state, clsid)


def _to_python(value):
    if isinstance(value, w.Array):
        return value.to_list(_to_python)
    if hasattr(value, "conn") and hasattr(value, "oid"):
        return _wrap(value)
    return value


class _Method:
    __slots__ = ("_obj", "_name")

    def __init__(self, obj, name):
        self._obj = obj
        self._name = name

    def __call__(self, *args):
        return self._obj._invoke(self._name, _DISPATCH_METHOD | _DISPATCH_PROPERTYGET, list(args))

    def __repr__(self):
        return "<method %s of %r>" % (self._name, self._obj)


class Object:
    """A proxy of an automation object. Members are reached by name: obj.Method(args),
    obj.Property, obj.Property = value. The reference goes when the Python object does, or at
    close()."""

    def __init__(self, state, clsid=None):
        apt = Apartment.get()
        if state.iid != w.IID_IDispatch:
            hr, _, results = apt.call(state.conn, state.oid, w.IID_IUnknown, 0, [Typed(w.VT_CLSID, w.IID_IDispatch)])
            if hr < 0:
                raise ComError(hr, description="the object has no IDispatch")
            state = results[0]
        d = self.__dict__
        d["_state"] = state
        d["_clsid"] = clsid
        d["_ids"] = {}
        d["_lib"] = None
        d["_info"] = None
        d["_events"] = []

    @property
    def _vantoro_ref(self):
        return self._require()

    def _require(self):
        state = self.__dict__["_state"]
        if state is None:
            raise ComError(_errors.CO_E_OBJNOTCONNECTED, description="the object was closed")
        return state

    def _dispid(self, name):
        ids = self.__dict__["_ids"]
        if name.lower() in ids:
            return ids[name.lower()]
        state = self._require()
        names = w.Array(w.VT_BSTR, [(1, 0)], [name])
        hr, info, results = Apartment.get().call(state.conn, state.oid, w.IID_IDispatch, 5,
                                                 [Typed(w.VT_CLSID, w.GUID_NULL), Typed(w.VT_UI4, 0x409), names])
        if hr < 0:
            info = info or {}
            raise ComError(hr, description=info.get("description") or "%s is not a member of the object" % name,
                           source=info.get("source"))
        dispid = results[0].items[0]
        ids[name.lower()] = dispid
        return dispid

    def _typeinfo(self):
        """The object's type library and its interface's description, or (None, None)."""
        d = self.__dict__
        if d["_lib"] is None:
            state = self._require()
            try:
                hr, _, results = Apartment.get().call(state.conn, state.oid, w.IID_IDispatch, 4,
                                                      [Typed(w.VT_UI4, 0), Typed(w.VT_UI4, 0x409), Typed(w.VT_BOOL, True)])
                if hr < 0 or len(results) < 2 or not isinstance(results[1], w.Array) or not results[1].dims:
                    d["_lib"] = False
                else:
                    lib = TypeLib(bytes(results[1].items))
                    d["_lib"], d["_info"] = lib, lib.find(results[0])
            except TypeLibError:
                d["_lib"] = False
        return (d["_lib"] or None), d["_info"]

    def _kind(self, name):
        _, info = self._typeinfo()
        if info is None:
            return 0
        kinds = 0
        for m in info.by_name(name):
            kinds |= m.invkind if not (m.invkind == INVOKE_PROPERTYGET and m.inputs) else INVOKE_FUNC
        return kinds

    def _invoke(self, name, flags, args, named=()):
        state = self._require()
        dispid = self._dispid(name)
        _, result = _activation.invoke(Apartment.get(), state, dispid, [_from_python(a) for a in args], flags, named)
        return _to_python(result)

    def invoke(self, name, *args):
        """Calls the member name (for names that are no Python identifiers)."""
        return self._invoke(name, _DISPATCH_METHOD | _DISPATCH_PROPERTYGET, list(args))

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        kinds = self._kind(name)
        if kinds and not kinds & INVOKE_FUNC and kinds & INVOKE_PROPERTYGET:
            return self._invoke(name, _DISPATCH_PROPERTYGET, [])
        return _Method(self, name)

    def __setattr__(self, name, value):
        if name.startswith("_"):
            raise AttributeError("%s cannot be set" % name)
        self._invoke(name, _DISPATCH_PROPERTYPUT, [value], named=[_DISPID_PROPERTYPUT])

    def connect_events(self, handler):
        """Calls handler's methods named as the events of the object's class (OnAdd, ...) as the
        events arrive: while the script waits in a call of its own, in pump() or in
        run_events(). Returns the connection; its disconnect() ends it (close() does too)."""
        events = _EventConnection(self, handler)
        self.__dict__["_events"].append(events)
        return events

    def close(self):
        """Ends the event connections and releases the object now."""
        d = self.__dict__
        for events in list(d["_events"]):
            try:
                events.disconnect()
            except ComError:
                pass
        d["_events"] = []
        state = d["_state"]
        d["_state"] = None
        if state is not None:
            state.release()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __repr__(self):
        clsid = self.__dict__["_clsid"]
        return "<vantoro.Object %s>" % (w.guid_text(clsid) if clsid else "object")


def _from_python(value):
    if isinstance(value, dict):
        raise TypeError("a dict has no automation type")
    if isinstance(value, (list, tuple)):
        return [_from_python(v) for v in value]
    return value


class _Sink:
    def __init__(self, connection):
        self.connection = connection

    def _vantoro_invoke(self, dispid, wflags, args):
        conn = self.connection
        member = conn.events.by_id(dispid) if conn.events else None
        if member is None:
            return _errors.DISP_E_MEMBERNOTFOUND, None, None
        method = getattr(conn.handler, member.name, None)
        if method is None:
            return 0, None, None
        try:
            method(*[_to_python(a) for a in args])
        except Exception:
            # The server would hand a sink's failure to the client whose call caused the event,
            # which may be another program: a script's fault stays with the script.
            traceback.print_exc(file=sys.stderr)
        return 0, None, None


class _EventConnection:
    def __init__(self, obj, handler):
        self.handler = handler
        self.cookie = None
        self._point = None
        apt = Apartment.get()
        lib, info = obj._typeinfo()
        coclass = lib.coclass_of(info.guid if info else None, obj.__dict__["_clsid"]) if lib else None
        self.events = lib.default_source(coclass) if coclass else None
        if self.events is None:
            raise ComError(_errors.E_NOINTERFACE, description="the object's class has no event interface")
        state = obj._require()
        hr, info_, results = apt.call(state.conn, state.oid, w.IID_IUnknown, 0,
                                      [Typed(w.VT_CLSID, w.IID_IConnectionPointContainer)])
        if hr < 0:
            raise ComError(hr, description="the object has no connection points")
        container = results[0]
        hr, info_, results = apt.call(container.conn, container.oid, w.IID_IConnectionPointContainer, 4,
                                      [Typed(w.VT_CLSID, self.events.guid)])
        if hr < 0:
            raise ComError(hr, description=(info_ or {}).get("description"))
        point = results[0]
        self.sink = _Sink(self)
        apt.export(self.sink, [self.events.guid])
        hr, info_, results = apt.call(point.conn, point.oid, w.IID_IConnectionPoint, 5,
                                      [Typed(w.VT_UNKNOWN, self.sink)])
        if hr < 0:
            raise ComError(hr, description=(info_ or {}).get("description"))
        self.cookie = results[0]
        self._point = point

    def disconnect(self):
        point, self._point = self._point, None
        if point is None:
            return
        hr, info, _ = Apartment.get().call(point.conn, point.oid, w.IID_IConnectionPoint, 6,
                                           [Typed(w.VT_UI4, self.cookie)])
        point.release()
        if hr < 0 and hr != _errors.RPC_E_DISCONNECTED:
            raise ComError(hr, description=(info or {}).get("description"))
