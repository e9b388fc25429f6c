// Runs the built orvane program (NORIX_ORVANE_PATH) as a user would, logging to a file.
#pragma once

#include <sys/resource.h>

#include <string>
#include <utility>
#include <vector>

namespace norix {
namespace testing {

// Exit status recorded for a run that a signal ended (a fatal log line aborts).
constexpr int kAborted = -1;

struct RunResult {
  int status;      // exit status, or kAborted when a signal ended the process
  int signal = 0;  // the signal that ended it, if one did
  std::string log;
};

// orvane's argument vector and environment for a run with args: this process's environment with
// its GLOG_ settings replaced by GLOG_logtostderr=1 and GLOG_minloglevel=0, then each entry of
// `environment` applied: "NAME=value" sets NAME, a bare "NAME" removes it. The pointer arrays
// point into the object's strings, so it neither copies nor moves.
class OrvaneCommand {
 public:
  explicit OrvaneCommand(const std::vector<std::string>& args,
                         const std::vector<std::string>& environment = {});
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

// What a limited run of orvane is held to: resource limits (RLIMIT_*, soft limit) set in the child
// before it starts orvane, SIGXFSZ ignored (a write beyond RLIMIT_FSIZE then fails with "File too
// large", as on a full disk), and an alarm after which SIGALRM ends a run that hangs.
struct RunLimits {
  std::vector<std::pair<int, rlim_t>> resources;
  bool ignore_file_size_signal = false;
  unsigned alarm_seconds = 0;
};

// Runs orvane as RunOrvane does, with the environment changes of OrvaneCommand, under `limits`.
// Its output comes through a pipe, which no limit on files cuts.
RunResult RunOrvaneLimited(const std::vector<std::string>& args, const RunLimits& limits,
                           const std::vector<std::string>& environment = {});

// The lines of log at level ('I', 'W', 'E', 'F') that contain text.
int CountLines(const std::string& log, char level, const std::string& text);

}  // namespace testing
}  // namespace norix
