/*
 * Builds an argument vector and environment for one run, forks a child that execs the program
 * under its own limits, and gathers what it prints and how it ended. OrvaneCommand prepares the
 * strings first, RunOrvane then drains a pipe to its end before reaping the child. The remaining
 * functions produce a settings file for such a run and search the log it returns.
 */
#include "support/orvane_run.hpp"

#include <glog/logging.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

extern char** environ;

namespace norix {
namespace testing {

OrvaneCommand::OrvaneCommand(const std::vector<std::string>& args,
                             const std::vector<std::string>& environment)
    : argv_strings_{NORIX_ORVANE_PATH} {
  // A bare NAME removes the variable; NAME=value sets it.
  for (const std::string& given : environment) {
    if (given.find('=') != std::string::npos) env_strings_.push_back(given);
  }
  argv_strings_.insert(argv_strings_.end(), args.begin(), args.end());
  // Pointers are taken only once the strings are all in place: a later push_back could reallocate
  // the vector and leave them dangling. The same order holds for env_strings_ below.
  for (std::string& arg : argv_strings_) argv_.push_back(arg.data());
  argv_.push_back(nullptr);
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string variable(*e);
    const std::string name = variable.substr(0, variable.find('='));
    bool replaced = name.rfind("GLOG_", 0) == 0;
    for (const std::string& given : environment) {
      // For a bare NAME, find gives npos and substr keeps the whole string, so "TMPDIR" and
      // "TMPDIR=/x" both drop an inherited TMPDIR; only the second was added above.
      replaced = replaced || given.substr(0, given.find('=')) == name;
    }
    if (!replaced) env_strings_.push_back(variable);
  }
  for (std::string& e : env_strings_) env_.push_back(e.data());
  env_.push_back(nullptr);
}

RunResult RunOrvane(const std::vector<std::string>& args, const std::string& log_path) {
  return RunOrvane(args, log_path, RunOptions());
}

RunResult RunOrvane(const std::vector<std::string>& args, const std::string& log_path,
                    const RunOptions& options) {
  // Built before the fork, since the child must not allocate memory.
  OrvaneCommand command(args, options.environment);
  struct rlimit file_size, address_space;
  CHECK_EQ(getrlimit(RLIMIT_FSIZE, &file_size), 0);
  CHECK_EQ(getrlimit(RLIMIT_AS, &address_space), 0);
  // Only the soft limit changes, capped at the hard one, because setrlimit rejects a soft limit
  // above the hard limit.
  file_size.rlim_cur = std::min(options.file_size_limit, file_size.rlim_max);
  address_space.rlim_cur = std::min(options.address_space_limit, address_space.rlim_max);
  int output[2];
  CHECK_EQ(pipe(output), 0);
  const pid_t pid = fork();
  CHECK_NE(pid, -1);
  if (pid == 0) {
    // Only calls that are safe between fork and exec. The signals take their default actions
    // and are not blocked, whatever this process does with them.
    dup2(output[1], STDOUT_FILENO);
    dup2(output[1], STDERR_FILENO);
    close(output[0]);
    close(output[1]);
    signal(SIGXFSZ, SIG_DFL);
    signal(SIGALRM, SIG_DFL);
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGXFSZ);
    sigaddset(&signals, SIGALRM);
    // Ignored signals and the signal mask both survive exec, so they are reset here.
    sigprocmask(SIG_UNBLOCK, &signals, nullptr);
    if (setrlimit(RLIMIT_FSIZE, &file_size) != 0 || setrlimit(RLIMIT_AS, &address_space) != 0) {
      _exit(126);
    }
    // A pending alarm survives exec.
    alarm(options.alarm_seconds);
    execve(command.path(), command.argv(), command.env());
    // Reached only when execve fails; the caller then sees status 127, or 126 when a limit could
    // not be set.
    _exit(127);
  }
  // While the parent holds this end open, read never reports end of file.
  close(output[1]);
  RunResult result;
  char buffer[4096];
  ssize_t got;
  while ((got = read(output[0], buffer, sizeof(buffer))) != 0) {
    if (got < 0) {
      CHECK_EQ(errno, EINTR) << "reading the output of " << command.path();
      continue;
    }
    result.log.append(buffer, got);
  }
  close(output[0]);
  int wait_status = 0;
  // Waiting before the pipe is drained could deadlock, with the child blocked on a full pipe.
  CHECK_EQ(waitpid(pid, &wait_status, 0), pid);
  result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : kAborted;
  result.signal = WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
  std::ofstream(log_path) << result.log;
  return result;
}

// String values carry their own quotes, so the map can be edited and written out verbatim.
std::map<std::string, std::string> SamplerSettings(const std::string& net, const int display,
                                                   const std::string& out) {
  return {{"train_net", "\"" + net + "\""},
          {"display", std::to_string(display)},
          {"max_iter", "1"},
          {"lr_policy", "\"fixed\""},
          {"base_lr", "0.1"},
          {"gamma", "1"},
          {"power", "1"},
          {"sigma", "1"},
          {"stepsize", "2"},
          {"snapshot", "1"},
          {"snapshot_prefix", "\"" + out + "/\""}};
}

void WriteSamplerSettings(const std::map<std::string, std::string>& settings,
                          const std::string& path) {
  std::ofstream out(path);
  for (const auto& field : settings) out << field.first << ": " << field.second << "\n";
  CHECK(out.good()) << "cannot write " << path;
}

int CountLines(const std::string& log, char level, const std::string& text) {
  int n = 0;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    // The level is the line's first character, so continuation lines of a multi-line message count
    // only if they happen to start with it.
    if (!line.empty() && line[0] == level && line.find(text) != std::string::npos) ++n;
  }
  return n;
}

}  // namespace testing
}  // namespace norix
