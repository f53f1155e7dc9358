/*
 * Turns the service link's yes, no or error for a class into S_OK, S_FALSE or a failure code.
 */
#include "platform/activation/client/class_served.h"

#include "platform/activation/client/service_link.h"
#include "platform/activation/protocol/dispatch_object.h"

HRESULT IsClassServed(REFCLSID rclsid) {
  Result<bool> served = activation::client::ServiceLink::Instance().IsClassServed(rclsid);
  if (!served) return activation::protocol::Fail(served.error());
  return served.value() ? S_OK : S_FALSE;
}
