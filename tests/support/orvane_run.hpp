// Runs the built orvane program (NORIX_ORVANE_PATH) as a user would, in a child process.
#pragma once

#include <sys/resource.h>

#include <map>
#include <string>
#include <vector>

namespace norix {
namespace testing {

// Exit status recorded for a run that a signal ended (a fatal log line aborts).
constexpr int kAborted = -1;

struct RunResult {
  int status;      // exit status, or kAborted when a signal ended the process
  int signal = 0;  // the signal that ended the process, 0 when it exited
  std::string log;
};

// The environment and limits of one run.
struct RunOptions {
  // Replace this process's GLOG_ variables, and any of its variables of the same names (a bare
  // "NAME" removes NAME).
  std::vector<std::string> environment = {"GLOG_logtostderr=1", "GLOG_minloglevel=0"};
  // RLIMIT_FSIZE of the child: a write beyond it raises SIGXFSZ, whose action the child leaves at
  // its default (orvane itself chooses what to do with it).
  rlim_t file_size_limit = RLIM_INFINITY;
  // RLIMIT_AS of the child, as `ulimit -v` sets it.
  rlim_t address_space_limit = RLIM_INFINITY;
  // SIGALRM, at its default action, ends the child after this many seconds; 0 for none.
  unsigned alarm_seconds = 0;
};

// orvane's argument vector and environment for a run with args: this process's environment
// with the variables of environment in place of its GLOG_ variables and of its variables of the
// same names ("NAME=value" sets NAME, a bare "NAME" removes it). The pointer arrays point into the
// object's strings, so it neither copies nor moves.
class OrvaneCommand {
 public:
  explicit OrvaneCommand(const std::vector<std::string>& args,
                         const std::vector<std::string>& environment = RunOptions().environment);
  OrvaneCommand(const OrvaneCommand&) = delete;
  OrvaneCommand& operator=(const OrvaneCommand&) = delete;

  const char* path() const { return argv_strings_[0].c_str(); }
  char* const* argv() { return argv_.data(); }  // null-terminated
  char* const* env() { return env_.data(); }    // null-terminated

 private:
  std::vector<std::string> argv_strings_, env_strings_;
  std::vector<char*> argv_, env_;
};

// Runs orvane with args and GLOG_logtostderr=1; its output (both streams) is returned and also
// written to log_path.
RunResult RunOrvane(const std::vector<std::string>& args, const std::string& log_path);
// The same with the environment and limits of options. The output comes through a pipe, which
// a file-size limit does not cut.
RunResult RunOrvane(const std::vector<std::string>& args, const std::string& log_path,
                    const RunOptions& options);

// Sampler settings (field -> value as a settings file writes it) for one iteration of two
// leapfrog steps over the net description at net, for the label display, with a snapshot of
// every sample written into the directory out.
std::map<std::string, std::string> SamplerSettings(const std::string& net, int display,
                                                   const std::string& out);
// Writes settings as a settings file at path.
void WriteSamplerSettings(const std::map<std::string, std::string>& settings,
                          const std::string& path);

// The lines of log at level ('I', 'W', 'E', 'F') that contain text.
int CountLines(const std::string& log, char level, const std::string& text);

}  // namespace testing
}  // namespace norix
