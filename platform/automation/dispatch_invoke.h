// The engine behind ITypeInfo::Invoke: calls the member memid, described by typeInfo, on the
// interface pointer instance through its vtable slot. Arguments arrive in DISPPARAMS order (the
// last parameter first) and are converted to each parameter's type; an [out, retval] parameter
// becomes *result. A failure result of the method that left error information becomes
// DISP_E_EXCEPTION with *excepInfo filled from it. DISP_E_MEMBERNOTFOUND for an unknown memid,
// DISP_E_BADPARAMCOUNT for a wrong argument count, DISP_E_TYPEMISMATCH with *argErr set to the
// argument's DISPPARAMS index for an argument that does not convert.
#pragma once

#include "platform/automation/type_info.h"

HRESULT InvokeFromTypeInfo(ITypeInfo* typeInfo, void* instance, MEMBERID memid, WORD flags, DISPPARAMS* params,
                           VARIANT* result, EXCEPINFO* excepInfo, UINT* argErr);
