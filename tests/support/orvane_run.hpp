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

// Runs orvane with args and GLOG_logtostderr=1, its output (both streams) going to log_path.
RunResult RunOrvane(const std::vector<std::string>& args, const std::string& log_path);

// The lines of log at level ('I', 'W', 'E', 'F') that contain text.
int CountLines(const std::string& log, char level, const std::string& text);

}  // namespace testing
}  // namespace norix
