// Runs the built orvane program (NORIX_ORVANE_PATH) as a user would, logging to a file.
#pragma once

#include <string>
#include <vector>

namespace norix {
namespace testing {

// Exit status recorded for a run that a signal ended (a fatal log line aborts).
constexpr int kAborted = -1;

struct RunResult {
  int status;  // exit status, or kAborted when a signal ended the process
  std::string log;
};

// orvane's argument vector and environment for a run with args: this process's environment with
// its GLOG_ settings replaced by GLOG_logtostderr=1 and GLOG_minloglevel=0. The pointer arrays
// point into the object's strings, so it neither copies nor moves.
class OrvaneCommand {
 public:
  explicit OrvaneCommand(const std::vector<std::string>& args);
  OrvaneCommand(const OrvaneCommand&) = delete;
  OrvaneCommand& operator=(const OrvaneCommand&) = delete;

  const char* path() const { return argv_strings_[0].c_str(); }
  char* const* argv() { return argv_.data(); }  // null-terminated
  char* const* env() { return env_.data(); }    // null-terminated

 private:
  std::vector<std::string> argv_strings_, env_strings_;
  std::vector<char*> argv_, env_;
};

// Runs orvane with args and GLOG_logtostderr=1, its output (both streams) going to log_path.
RunResult RunOrvane(const std::vector<std::string>& args, const std::string& log_path);

// The lines of log at level ('I', 'W', 'E', 'F') that contain text.
int CountLines(const std::string& log, char level, const std::string& text);

}  // namespace testing
}  // namespace norix
