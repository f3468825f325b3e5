#pragma once

#include <exception>
#include <string>

#include "metrics/metrics.h"

namespace quenby {

// What an exception that ended a task says: its what(), or that it was not a
// std::exception at all.
std::string describe_exception(const std::exception_ptr& error);

// An exception escaped a connection's task. Only that connection is lost, and
// the service goes on, but it is a fault in the service: one Error line
// (throttled, since one peer could make every connection of its meet it) and
// the count.
void report_connection_task_failure(const std::exception_ptr& error, Metrics& metrics);

}  // namespace quenby
