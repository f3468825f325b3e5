// Sends TLS 1.3 KeyUpdates to a loopback server as fast as it can, one
// connection at a time, reconnecting whenever the server cuts it, for a
// bounded time; then prints what it did.
//
//   key_update_storm PORT SECONDS
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "integration/tls_client.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: key_update_storm PORT SECONDS\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const auto seconds = std::chrono::seconds(std::atoi(argv[2]));
  if (port <= 0 || seconds.count() <= 0 || seconds.count() > 600) return 2;
  const auto end = std::chrono::steady_clock::now() + seconds;
  long connections = 0, cut = 0, updates = 0;
  long longest_ms = 0;
  while (std::chrono::steady_clock::now() < end) {
    quenby::test::TlsClient client(port);
    if (!client.connected()) continue;
    ++connections;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    const auto flood = client.flood_key_updates(left);
    updates += flood.updates;
    if (flood.closed) ++cut;
    if (flood.took.count() > longest_ms) longest_ms = flood.took.count();
  }
  std::printf("connections %ld cut %ld updates %ld longest_ms %ld\n", connections, cut, updates, longest_ms);
  return 0;
}
