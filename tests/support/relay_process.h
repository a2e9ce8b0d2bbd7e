// The hls-relay executable as a child process, for the tests that start it
// from the command line: its standard output and error go to files, it is
// stopped with SIGTERM when the test is done. Header-only: the binary's
// folder and the emulator (HLS_BINARY_DIR, HLS_EMULATOR) are compile
// definitions of each test binary.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http_test_util.h"

namespace hls::testing {

inline std::string RelayBinary() { return std::string(HLS_BINARY_DIR) + "/hls-relay"; }

// Starts the relay with these arguments in place of the calling process,
// through the emulator when the tests run under one.
[[noreturn]] inline void ExecRelay(const std::vector<std::string>& args) {
  std::vector<std::string> cmd;
  if (HLS_EMULATOR[0] != '\0') cmd.emplace_back(HLS_EMULATOR);
  cmd.push_back(RelayBinary());
  cmd.insert(cmd.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : cmd) argv.push_back(a.data());
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  _exit(127);
}

// A fresh folder below /tmp whose name starts with prefix.
inline std::string MakeTempDir(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  return mkdtemp(tmpl.data());
}

// The whole content of a file; empty when it cannot be read.
inline std::string ReadFile(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A port of 127.0.0.1 that was free a moment ago.
inline int FreePort() {
  Upstream u;  // binds an ephemeral port, released when it goes
  return u.port();
}

// The relay as a child process, its standard output and error in the files
// dir/out and dir/err; env is set in the child before it starts.
struct RelayProcess {
  pid_t pid = -1;
  std::string out, err;
  int status = -1;

  RelayProcess(const std::vector<std::string>& args, const std::string& dir,
               const std::vector<std::pair<std::string, std::string>>& env = {}) {
    out = dir + "/out";
    err = dir + "/err";
    pid = fork();
    if (pid == 0) {
      int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(o, 1);
      dup2(e, 2);
      for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
      ExecRelay(args);
    }
  }
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  // Waits up to the time-out for the process to end; false if it still runs.
  bool Wait(int ms = 10000) {
    for (int i = 0; i < ms / 10; ++i) {
      int st;
      if (waitpid(pid, &st, WNOHANG) == pid) {
        status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Sends SIGTERM and waits for the end.
  void Kill() {
    if (pid > 0 && status < 0) {
      kill(pid, SIGTERM);
      Wait();
    }
  }
  // A process that outlives SIGTERM is killed so that no test leaves one.
  ~RelayProcess() {
    Kill();
    if (pid > 0 && status < 0) {
      kill(pid, SIGKILL);
      Wait();
    }
  }
  std::string Out() const { return ReadFile(out); }
  std::string Err() const { return ReadFile(err); }
};

}  // namespace hls::testing
