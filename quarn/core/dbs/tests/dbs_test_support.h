// Helpers shared by the store tests: raw record writes, running the LMDB tools and a probe child process.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "platform/process/processes.h"
#include "quarn/core/dbs/env_pool.h"
#include "quarn/core/dbs/lmdb.h"

namespace quarn_search::dbs::testing {

// Writes `value` under `key` as is (for malformed records and fixtures).
inline void put_raw(PooledEnv& env, MDB_dbi dbi, std::string_view key, std::string_view value) {
  auto txn = lmdb::Txn::begin(env.env(), true);
  ASSERT_TRUE(txn.has_value());
  MDB_val k = lmdb::as_val(key);
  MDB_val v = lmdb::as_val(value);
  ASSERT_EQ(mdb_put(txn->get(), dbi, &k, &v, 0), 0);
  ASSERT_EQ(txn->commit(), 0);
}

// Writes many records in one transaction (a commit per record would sync the file each time).
inline void put_raw_many(PooledEnv& env, MDB_dbi dbi, const std::vector<std::pair<std::string, std::string>>& records) {
  auto txn = lmdb::Txn::begin(env.env(), true);
  ASSERT_TRUE(txn.has_value());
  for (const auto& [key, value] : records) {
    MDB_val k = lmdb::as_val(key);
    MDB_val v = lmdb::as_val(value);
    ASSERT_EQ(mdb_put(txn->get(), dbi, &k, &v, 0), 0);
  }
  ASSERT_EQ(txn->commit(), 0);
}

inline std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

inline std::string quote(const std::string& s) { return "'" + s + "'"; }

// Key and value hex lines of `mdb_dump` (its default, hexadecimal format), in key order.
inline std::vector<std::pair<std::string, std::string>> dump_records(const std::string& dir) {
  const std::string text = run("mdb_dump " + quote(dir));
  std::vector<std::string> data;
  bool body = false;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    const std::string line = text.substr(at, nl - at);
    at = nl + 1;
    if (line == "HEADER=END") {
      body = true;
    } else if (line == "DATA=END") {
      break;
    } else if (body && !line.empty() && line[0] == ' ') {
      data.push_back(line.substr(1));
    }
  }
  std::vector<std::pair<std::string, std::string>> out;
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) out.emplace_back(data[i], data[i + 1]);
  return out;
}

// A child process with its stdin and stdout connected to us.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Child() {
    close_stdin();
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (stdout_ >= 0) ::close(stdout_);
  }
  // One line of the child's output (without its newline); empty at end of output.
  std::string read_line() {
    std::string line;
    char c;
    while (::read(stdout_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  void kill_now() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
  }
  // Exit status, or -1 when the child did not exit normally.
  int wait() {
    const auto status = platform::process::system().wait(pid_);
    waited_ = true;
    return status && status->kind == platform::process::ExitStatus::Kind::Exited ? status->code : -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  bool waited_ = false;
};

}  // namespace quarn_search::dbs::testing
