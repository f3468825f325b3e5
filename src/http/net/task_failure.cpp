/*
 * Counts each escaped exception before logging it, so the metric includes failures whose lines the
 * throttle holds back.
 */
#include "http/net/task_failure.h"

#include "logging/logger.h"
#include "logging/warn_throttle.h"

namespace quenby {

std::string describe_exception(const std::exception_ptr& error) {
  try {
    // Rethrowing lets the handlers below tell the type apart; error must not be null.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void report_connection_task_failure(const std::exception_ptr& error, Metrics& metrics) {
  metrics.connection_task_failures.add();
  log_error_throttled(WarnKind::ConnectionTaskFailure,
                      std::string(warn_kind_text(WarnKind::ConnectionTaskFailure)) + ": " + describe_exception(error));
}

}  // namespace quenby
