/*
 * Empties an EXCEPINFO so that a second clear finds null strings and frees nothing.
 */
#include "platform/automation/dispatch.h"

#include <cstring>

void ClearExcepInfo(EXCEPINFO* info) {
  if (!info) return;
  SysFreeString(info->bstrSource);
  SysFreeString(info->bstrDescription);
  SysFreeString(info->bstrHelpFile);
  std::memset(info, 0, sizeof(EXCEPINFO));
}
