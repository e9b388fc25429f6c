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

RunResult RunOrvane(const std::vector<std::string>& args, const std::string& log_path) {
  std::vector<std::string> argv_strings{NORIX_ORVANE_PATH};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : argv_strings) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_strings{"GLOG_logtostderr=1", "GLOG_minloglevel=0"};
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string(*e).rfind("GLOG_", 0) != 0) env_strings.push_back(*e);
  }
  std::vector<char*> env;
  for (std::string& e : env_strings) env.push_back(e.data());
  env.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  CHECK_EQ(spawned, 0) << "cannot start " << argv[0];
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
