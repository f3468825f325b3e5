#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace quenby::test {

// A PostgreSQL cluster of the test's own: initdb in a fresh directory under
// /tmp, the server listening only on a Unix socket in that directory, run as
// `nobody` when the test runs as root (initdb refuses root). The server dies
// with the thread that started it (PR_SET_PDEATHSIG), and is stopped and its
// directory removed with the object. Construct it on the main thread.
//
// Its one role, quenby, is a superuser with password kPassword.
class PostgresServer {
 public:
  static constexpr const char* kPassword = "fixture-secret";

  // extra: further "-c name=value" settings of the server.
  explicit PostgresServer(std::vector<std::string> extra = {});
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // Whether initdb and the first start succeeded (the constructor reports why not).
  bool ok() const { return ok_; }
  // Starts the server again after stop(); waits until it accepts connections.
  bool start();
  // A fast shutdown; waits for the server to end.
  void stop();

  // A new, empty database; its name.
  std::string create_database();
  // The key=value connection string for a database; the password included
  // when with_password.
  std::string url(const std::string& database, bool with_password = true) const;
  // Runs SQL through psql on a database: exit status and output (rows
  // unaligned, '|' between columns), errors included.
  std::pair<int, std::string> psql(const std::string& database, const std::string& sql) const;
  // The same, not waited for: the psql process, to be ended with end_psql.
  pid_t start_psql(const std::string& database, const std::string& sql) const;
  static void end_psql(pid_t pid);

  const std::string& dir() const { return dir_; }
  std::string server_log() const;

 private:
  std::string bin(const char* tool) const;
  int run_as_owner(const std::vector<std::string>& argv, const std::string& log) const;

  std::string bin_dir_;
  std::string dir_;
  std::vector<std::string> extra_;
  pid_t pid_ = -1;
  int databases_ = 0;
  bool ok_ = false;
};

}  // namespace quenby::test
