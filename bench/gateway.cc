// The gateway bound to a TUN device, built for the benchmark: the same
// program as the end-to-end test's harness (tests/e2e/gateway), in the
// Release build of the benchmarks.
#include "../tests/e2e/gateway/tun_gateway.cc"
