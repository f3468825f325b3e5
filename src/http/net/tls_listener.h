#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <string>
#include <vector>

#include "http/endpoint.h"
#include "http/net/connection.h"

namespace quenby {

struct ServeResult {
  // True when binding or loading the certificate and key failed; text is then
  // the reason, to follow "error binding to ADDRESS: ".
  bool startup_failed = false;
  std::string text;
};

struct ListenerSetup {
  asio::ip::tcp::endpoint address;
  std::string certificate_path;
  std::string key_path;
  ConnectionLimits limits;
};

// Binds, loads the TLS configuration, logs the two startup lines and accepts
// on the calling thread, blocking, until the loop ends; connections are
// dealt out in turn to connection_contexts, each run by one thread, blocking
// handler calls go to blocking_pool.
ServeResult serve_tls(const Endpoint& endpoint, const ListenerSetup& setup,
                      const std::vector<asio::io_context*>& connection_contexts, asio::thread_pool& blocking_pool);

}  // namespace quenby
