#include "support/orvane_run.hpp"

#include <fcntl.h>
#include <glog/logging.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

extern char** environ;

namespace norix {
namespace testing {

OrvaneCommand::OrvaneCommand(const std::vector<std::string>& args,
                             const std::vector<std::string>& environment)
    : argv_strings_{NORIX_ORVANE_PATH}, env_strings_{"GLOG_logtostderr=1", "GLOG_minloglevel=0"} {
  argv_strings_.insert(argv_strings_.end(), args.begin(), args.end());
  for (std::string& arg : argv_strings_) argv_.push_back(arg.data());
  argv_.push_back(nullptr);
  // NAME of "NAME=value" or of a bare "NAME".
  auto name = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const bool changed = std::any_of(environment.begin(), environment.end(),
                                     [&](const std::string& c) { return name(c) == name(entry); });
    if (entry.rfind("GLOG_", 0) != 0 && !changed) env_strings_.push_back(entry);
  }
  for (const std::string& change : environment) {
    if (change.find('=') != std::string::npos) env_strings_.push_back(change);
  }
  for (std::string& e : env_strings_) env_.push_back(e.data());
  env_.push_back(nullptr);
}

namespace {

// The status of a child as waitpid gave it.
RunResult Ended(const int wait_status) {
  RunResult result;
  result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : kAborted;
  result.signal = WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
  return result;
}

}  // namespace

RunResult RunOrvane(const std::vector<std::string>& args, const std::string& log_path) {
  OrvaneCommand command(args);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = 0;
  const int spawned =
      posix_spawn(&pid, command.path(), &actions, nullptr, command.argv(), command.env());
  posix_spawn_file_actions_destroy(&actions);
  CHECK_EQ(spawned, 0) << "cannot start " << command.path();
  int wait_status = 0;
  CHECK_EQ(waitpid(pid, &wait_status, 0), pid);
  RunResult result = Ended(wait_status);
  std::ifstream in(log_path);
  std::stringstream text;
  text << in.rdbuf();
  result.log = text.str();
  return result;
}

RunResult RunOrvaneLimited(const std::vector<std::string>& args, const RunLimits& limits,
                           const std::vector<std::string>& environment) {
  OrvaneCommand command(args, environment);
  std::vector<std::pair<int, struct rlimit>> resources;
  for (const auto& resource : limits.resources) {
    struct rlimit limit;
    CHECK_EQ(getrlimit(resource.first, &limit), 0);
    limit.rlim_cur = resource.second;
    resources.emplace_back(resource.first, limit);
  }
  int output[2];
  CHECK_EQ(pipe(output), 0);
  const pid_t pid = fork();
  CHECK_NE(pid, -1);
  if (pid == 0) {
    // Only calls that are safe between fork and exec.
    dup2(output[1], STDOUT_FILENO);
    dup2(output[1], STDERR_FILENO);
    close(output[0]);
    close(output[1]);
    for (const auto& resource : resources) setrlimit(resource.first, &resource.second);
    if (limits.ignore_file_size_signal) signal(SIGXFSZ, SIG_IGN);
    // A pending alarm outlives exec.
    if (limits.alarm_seconds > 0) alarm(limits.alarm_seconds);
    execve(command.path(), command.argv(), command.env());
    _exit(127);
  }
  close(output[1]);
  std::string log;
  char buffer[4096];
  ssize_t got;
  while ((got = read(output[0], buffer, sizeof(buffer))) > 0) log.append(buffer, got);
  close(output[0]);
  int wait_status = 0;
  CHECK_EQ(waitpid(pid, &wait_status, 0), pid);
  RunResult result = Ended(wait_status);
  result.log = log;
  return result;
}

int CountLines(const std::string& log, char level, const std::string& text) {
  int n = 0;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line[0] == level && line.find(text) != std::string::npos) ++n;
  }
  return n;
}

}  // namespace testing
}  // namespace norix
