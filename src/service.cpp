#include "service.h"

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "http/cors_policy.h"
#include "http/faucet_endpoint.h"
#include "http/net/tls_listener.h"
#include "logging/logger.h"
#include "policy/rate_limit_store.h"
#include "policy/rate_limiter.h"
#include "policy/shared_rate_limit_store.h"
#include "policy/state_url.h"
#include "send/send_queue.h"
#include "send/wallet_program.h"
#include "settings.h"

namespace quenby {
namespace {

constexpr int kStartupFailure = 101;

[[noreturn]] void fail_startup(const std::string& report) {
  std::cerr << report << std::endl;
  std::_Exit(kStartupFailure);  // at once: nothing started so far is to be wound down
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

// The 24-hour table, loaded from its file when there is one. A run that was
// under way when the process died counts as served at its start.
std::shared_ptr<RateLimiter> make_rate_limiter(const std::optional<std::string>& state_file,
                                               const std::optional<std::string>& state_url) {
  if (state_url) {
    auto opened = SharedRateLimitStore::open(*state_url);
    if (!opened) {
      fail_startup("error in setting QUENBY_STATE_URL: cannot use \"" + hide_password(*state_url) +
                   "\": " + opened.failure().text);
    }
    log_info("The 24-hour table is in the state database " + hide_password(*state_url));
    return std::make_shared<RateLimiter>(std::move(opened).value());
  }
  if (!state_file) return std::make_shared<RateLimiter>();
  const auto fail = [&](const std::string& text) {
    fail_startup("error in setting QUENBY_STATE_FILE: cannot use \"" + *state_file + "\": " + text);
  };
  auto opened = RateLimitStore::open(*state_file);
  if (!opened) fail(opened.failure().text);
  auto store = std::make_unique<RateLimitStore>(std::move(opened).value());
  auto loaded = store->load();
  if (!loaded) fail(loaded.failure().text);
  std::vector<std::pair<std::string, WallTime>> served;
  std::size_t under_way = 0;
  for (StoredServe& row : loaded.value()) {
    if (row.in_progress) ++under_way;
    served.emplace_back(std::move(row.fingerprint), row.served_at);
  }
  if (under_way == 1) log_warn("1 wallet run was under way when quenby last stopped; it counts as served");
  if (under_way > 1) {
    log_warn(std::to_string(under_way) + " wallet runs were under way when quenby last stopped; they count as served");
  }
  // Said once: the rows keep their times and are marked done.
  if (under_way > 0) {
    if (auto settled = store->settle_runs(); !settled) fail(settled.failure().text);
  }
  return std::make_shared<RateLimiter>(std::move(store), std::move(served));
}

}  // namespace

void run_service(char** started_with, const Limits& limits) {
  std::signal(SIGPIPE, SIG_IGN);
  raise_descriptor_limit();

  auto started = start_connection_runtime(available_processors());
  if (!started) fail_startup("Failed building the Runtime: " + started.failure().text);
  ConnectionRuntime& runtime = started.value();

  const auto log_fd = open_log_file("app.log");
  if (!log_fd) fail_startup("error opening the log file \"app.log\": " + log_fd.failure().text);
  if (!install_logger(log_fd.value())) fail_startup("error installing the logger: a logger is installed already");

  auto read = read_settings(from_environment);
  // The wallet inherits the environment and may read its parent's block in
  // /proc: the secret must be gone from both, whichever setting was used.
  wipe_environment_value(started_with, "QUENBY_WALLET_PASSPHRASE");
  ::unsetenv("QUENBY_WALLET_PASSPHRASE");
  if (!read) fail_startup("error in " + read.failure().text);
  Settings settings = std::move(read).value();
  for (const std::string& warning : settings.warnings) log_warn(warning);

  auto limiter = make_rate_limiter(settings.state_file, settings.state_url);
  // Lives as long as the process: main never returns once serving.
  Metrics metrics(std::chrono::ceil<std::chrono::seconds>(settings.wallet.time_limit));
  count_dropped_log_lines_in(metrics.log_lines_dropped);
  metrics.rate_limit_entries.set(static_cast<std::int64_t>(limiter->lock().size()));
  // Bounds the lines that refused sends write.
  RefusalThrottle refusal_log;
  // The wallet's one thread, where sends wait for their turn.
  auto queue = SendQueue::start(kMaxWaitingSends, &metrics.wallet_queue_depth);
  if (!queue) fail_startup("error starting the wallet thread: " + queue.failure().text);
  if (const SharedRateLimitStore* shared = limiter->shared_store()) {
    metrics.state_store_reachable = [shared] { return shared->reachable(); };
  }

  auto cors = build_cors_policy(settings.allowed_origin, {"POST"}, {"Content-Type"});
  if (!cors) fail_startup("error building the CORS policy from QUENBY_ALLOWED_ORIGIN: " + cors.failure().text);
  // Settings that start a service every request then fails on: said once,
  // before the listening lines, and left to the operator.
  for (const std::string& warning : unsendable_origin_warnings(cors.value().allowed_origins.front())) {
    log_warn(warning);
  }
  if (auto warning = wallet_program_warning(settings.wallet.program)) log_warn(*warning);
  const WalletSettings wallet = settings.wallet;
  const FaucetEndpoint endpoint(std::move(cors).value(), limiter,
                                SendCollaborators{[] { return std::chrono::system_clock::now(); },
                                                  [wallet](std::string_view address) {
                                                    return run_wallet_send(wallet, address);
                                                  },
                                                  metrics, &refusal_log},
                                *queue.value(), &settings.client_address);

  // Serves for the life of the process: it comes back only if it could not begin.
  std::optional<SocketAddress> metrics_address;
  if (settings.metrics) metrics_address = settings.metrics->address;
  const ServeFailure failure = serve_tls(runtime, endpoint, settings.listen.address, settings.certificate_path,
                                         settings.key_path, metrics, metrics_address, settings.client_address,
                                         limits);
  if (failure.listener == ServeFailure::Listener::Metrics) {
    fail_startup("error in setting QUENBY_METRICS_ADDR: error binding to " + settings.metrics->text + ": " +
                 failure.text);
  }
  fail_startup("error binding to " + settings.listen.text + ": " + failure.text);
}

}  // namespace quenby
