// quenby: an HTTPS faucet that has the local Grin wallet send 1 Grin to a
// posted address, at most once a day per requester.

#include <sched.h>
#include <sys/resource.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include "http/cors_policy.h"
#include "http/faucet_endpoint.h"
#include "http/net/tls_listener.h"
#include "logging/logger.h"
#include "policy/rate_limiter.h"
#include "settings.h"

namespace {

using namespace quenby;

constexpr int kStartupFailure = 101;

[[noreturn]] void fail_startup(const std::string& report) {
  std::cerr << report << std::endl;
  std::_Exit(kStartupFailure);  // worker threads are running: no static destructors
}

// The processors this process may run on, not the machine's total.
unsigned available_processors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// Many idle browser connections each cost a descriptor.
void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

std::optional<std::string> from_environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  raise_descriptor_limit();

  // The connection runtime: one I/O thread per available processor, each
  // with a context of its own, so that threads share no scheduler lock.
  std::vector<std::unique_ptr<asio::io_context>> connection_contexts;
  std::vector<asio::io_context*> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  for (unsigned i = 0; i < available_processors(); ++i) {
    contexts.push_back(connection_contexts.emplace_back(std::make_unique<asio::io_context>(1)).get());
    work.push_back(asio::make_work_guard(*contexts.back()));
    // Opens the context's reactor (epoll, timer and wake-up descriptors) now
    // rather than at its first connection.
    asio::steady_timer(*contexts.back()).cancel();
  }
  std::vector<std::thread> workers;
  try {
    for (asio::io_context* context : contexts) workers.emplace_back([context] { context->run(); });
  } catch (const std::system_error& error) {
    fail_startup(std::string("Failed building the Runtime: ") + error.code().message());
  }

  const int log_fd = open_log_file("app.log");
  if (log_fd < 0) fail_startup("error opening the log file \"app.log\": " + std::system_category().message(-log_fd));
  if (!install_logger(log_fd)) fail_startup("error installing the logger: a logger is installed already");

  auto read = read_settings(from_environment);
  if (auto* failure = std::get_if<std::string>(&read)) fail_startup("error in " + *failure);
  Settings settings = std::get<Settings>(std::move(read));
  for (const std::string& warning : settings.warnings) log_warn(warning);
  // The wallet inherits the environment; the secret must not go with it.
  ::unsetenv("QUENBY_WALLET_PASSPHRASE");

  auto limiter = std::make_shared<RateLimiter>();

  auto cors = build_cors_policy(settings.allowed_origin, {"POST"}, {"Content-Type"});
  if (auto* failure = std::get_if<std::string>(&cors)) {
    fail_startup("error building the CORS policy from QUENBY_ALLOWED_ORIGIN: " + *failure);
  }
  const WalletSettings wallet = settings.wallet;
  const FaucetEndpoint endpoint(std::get<CorsPolicy>(std::move(cors)), limiter,
                                SendCollaborators{[] { return std::chrono::system_clock::now(); },
                                                  [wallet](std::string_view address) {
                                                    return run_wallet_send(wallet, address);
                                                  }});

  std::string ip;
  unsigned short port = 0;
  parse_listen_address(settings.listen_address, ip, port);
  ListenerSetup setup;
  setup.address = asio::ip::tcp::endpoint(asio::ip::make_address_v4(ip), port);
  setup.certificate_path = settings.certificate_path;
  setup.key_path = settings.key_path;

  // Handler calls wait here for the table's lock and the wallet, so that
  // waiting requests never hold an I/O thread.
  asio::thread_pool blocking_pool(1);

  const ServeResult result = serve_tls(endpoint, setup, contexts, blocking_pool);
  if (result.startup_failed) fail_startup("error binding to " + settings.listen_address + ": " + result.text);

  work.clear();
  for (asio::io_context* context : contexts) context->stop();
  for (auto& worker : workers) worker.join();
  return 0;
}
