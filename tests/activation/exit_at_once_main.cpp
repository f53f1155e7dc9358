// A local server that ends at once without registering anything: activating its class must fail
// with CO_E_SERVER_EXEC_FAILURE instead of waiting for the launch timeout.
int main() { return 3; }
