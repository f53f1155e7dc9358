// A local server that ends at once without registering anything: activating its class must fail
// with CO_E_SERVER_EXEC_FAILURE instead of waiting for the launch timeout. Its reason goes to
// standard error, where the activation service's log of it keeps it.
#include <cstdio>

int main() {
  std::fputs("activation_exit_at_once: ends at once, as it always does\n", stderr);
  return 3;
}
