/*
 * Asks the service link whether a class is served; "no" is S_FALSE, which SUCCEEDED accepts, so
 * compare with S_OK.
 */
#include "platform/activation/class_served.h"

#include "platform/activation/dispatch_object.h"
#include "platform/activation/service_link.h"

HRESULT IsClassServed(REFCLSID rclsid) {
  Result<bool> served = activation::ServiceLink::Instance().IsClassServed(rclsid);
  if (!served) return activation::Fail(served.error());
  return served.value() ? S_OK : S_FALSE;
}
