"""HRESULTs a script meets, their texts, and the exception that carries them."""

S_OK, S_FALSE = 0, 1


def _h(v):
    return v - (1 << 32) if v & 0x80000000 else v


E_UNEXPECTED = _h(0x8000FFFF)
E_NOTIMPL = _h(0x80004001)
E_NOINTERFACE = _h(0x80004002)
E_POINTER = _h(0x80004003)
E_FAIL = _h(0x80004005)
E_ACCESSDENIED = _h(0x80070005)
E_OUTOFMEMORY = _h(0x8007000E)
E_INVALIDARG = _h(0x80070057)
REGDB_E_CLASSNOTREG = _h(0x80040154)
MK_E_UNAVAILABLE = _h(0x800401E3)
CO_E_CLASSSTRING = _h(0x800401F3)
CO_E_OBJNOTCONNECTED = _h(0x800401FD)
CO_E_SERVER_EXEC_FAILURE = _h(0x80080005)
CO_E_SERVER_STOPPING = _h(0x80080008)
DISP_E_MEMBERNOTFOUND = _h(0x80020003)
DISP_E_TYPEMISMATCH = _h(0x80020005)
DISP_E_UNKNOWNNAME = _h(0x80020006)
DISP_E_BADVARTYPE = _h(0x80020008)
DISP_E_EXCEPTION = _h(0x80020009)
DISP_E_BADPARAMCOUNT = _h(0x8002000E)
RPC_E_CALL_REJECTED = _h(0x80010001)
RPC_E_DISCONNECTED = _h(0x80010108)
RPC_E_INVALID_DATA = _h(0x8001010F)
RPC_E_TIMEOUT = _h(0x8001011F)
RPC_S_SERVER_UNAVAILABLE_HR = _h(0x800706BA)

_TEXTS = {
    S_OK: "The operation completed successfully.",
    S_FALSE: "Incorrect function.",
    E_UNEXPECTED: "Catastrophic failure",
    E_NOTIMPL: "Not implemented",
    E_NOINTERFACE: "No such interface supported",
    E_POINTER: "Invalid pointer",
    E_FAIL: "Unspecified error",
    E_ACCESSDENIED: "Access is denied.",
    E_OUTOFMEMORY: "Not enough storage is available to complete this operation.",
    E_INVALIDARG: "The parameter is incorrect.",
    REGDB_E_CLASSNOTREG: "Class not registered",
    MK_E_UNAVAILABLE: "Operation unavailable",
    CO_E_CLASSSTRING: "Invalid class string",
    CO_E_OBJNOTCONNECTED: "Object is not connected to server",
    CO_E_SERVER_EXEC_FAILURE: "Server execution failed",
    CO_E_SERVER_STOPPING: "Object server is stopping when OLE service contacts it",
    DISP_E_MEMBERNOTFOUND: "Member not found.",
    DISP_E_TYPEMISMATCH: "Type mismatch.",
    DISP_E_UNKNOWNNAME: "Unknown name.",
    DISP_E_BADVARTYPE: "Bad variable type.",
    DISP_E_EXCEPTION: "Exception occurred.",
    DISP_E_BADPARAMCOUNT: "Invalid number of parameters.",
    RPC_E_CALL_REJECTED: "Call was rejected by callee.",
    RPC_E_DISCONNECTED: "The object invoked has disconnected from its clients.",
    RPC_E_INVALID_DATA: "Invalid data was received from the remote side.",
    RPC_E_TIMEOUT: "This operation returned because the timeout period expired.",
    RPC_S_SERVER_UNAVAILABLE_HR: "The RPC server is unavailable.",
}


def hresult_text(hr):
    """The system's text for an HRESULT, or its hexadecimal form."""
    return _TEXTS.get(_h(hr & 0xFFFFFFFF), "0x%08X" % (hr & 0xFFFFFFFF))


class ComError(Exception):
    """A failed call or activation.

    hresult is the result code as an unsigned 32-bit number's signed form (compare with the
    constants of this module); text its system text; description and source what the server
    said, None when it said nothing. str() gives the server's message first."""

    def __init__(self, hresult, description=None, source=None, helpfile=None, helpcontext=0):
        self.hresult = _h(hresult & 0xFFFFFFFF)
        self.text = hresult_text(self.hresult)
        self.description = description or None
        self.source = source or None
        self.helpfile = helpfile or None
        self.helpcontext = helpcontext
        super().__init__(str(self))

    def __str__(self):
        code = "0x%08X %s" % (self.hresult & 0xFFFFFFFF, self.text)
        if self.description:
            return "%s (%s%s)" % (self.description, self.source + ", " if self.source else "", code)
        return code

    def __reduce__(self):
        return (ComError, (self.hresult, self.description, self.source, self.helpfile, self.helpcontext))
