/*
 * Starts the program at NORIX_ORVANE_PATH as a child process, waits for it to end and returns its
 * exit status with what it wrote. OrvaneCommand owns the strings behind the two pointer arrays
 * that RunOrvane hands to posix_spawn. The log file carries the output: the child writes it, and
 * the parent reads it back once the wait is over. CountLines then searches such a text by level
 * letter.
 */
#include "support/orvane_run.hpp"

#include <fcntl.h>
#include <glog/logging.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

extern char** environ;

namespace norix {
namespace testing {

OrvaneCommand::OrvaneCommand(const std::vector<std::string>& args)
    : argv_strings_{NORIX_ORVANE_PATH}, env_strings_{"GLOG_logtostderr=1", "GLOG_minloglevel=0"} {
  argv_strings_.insert(argv_strings_.end(), args.begin(), args.end());
  // Taken only after the last insert: growing the vector moves its strings and would leave these
  // pointers dangling.
  for (std::string& arg : argv_strings_) argv_.push_back(arg.data());
  argv_.push_back(nullptr);
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string(*e).rfind("GLOG_", 0) != 0) env_strings_.push_back(*e);
  }
  for (std::string& e : env_strings_) env_.push_back(e.data());
  env_.push_back(nullptr);
}

RunResult RunOrvane(const std::vector<std::string>& args, const std::string& log_path) {
  OrvaneCommand command(args);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Sharing the one open file keeps a common offset, so neither stream overwrites the other.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = 0;
  const int spawned =
      posix_spawn(&pid, command.path(), &actions, nullptr, command.argv(), command.env());
  posix_spawn_file_actions_destroy(&actions);
  CHECK_EQ(spawned, 0) << "cannot start " << command.path();
  int wait_status = 0;
  CHECK_EQ(waitpid(pid, &wait_status, 0), pid);
  RunResult result;
  result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : kAborted;
  std::ifstream in(log_path);
  std::stringstream text;
  text << in.rdbuf();
  result.log = text.str();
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
