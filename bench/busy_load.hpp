// A full load for the benchmarks: one busy process per core (`yes > /dev/null`), started by the
// benchmark and stopped by their pids, so that a figure "under load" is measured in the same run
// as the figure on the quiet machine.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace norix {
namespace bench {

class BusyLoad {
 public:
  // Starts `processes` busy processes and gives the scheduler a moment to spread them.
  explicit BusyLoad(const int processes) {
    for (int i = 0; i < processes; ++i) {
      const pid_t parent = getpid();
      const pid_t pid = fork();
      if (pid == 0) {
        // A benchmark that is killed before its destructor runs takes its load with it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(0);
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, STDOUT_FILENO);
        execlp("yes", "yes", static_cast<char*>(nullptr));
        _exit(127);
      }
      if (pid > 0) pids_.push_back(pid);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ~BusyLoad() {
    for (const pid_t pid : pids_) kill(pid, SIGKILL);
    for (const pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }
  BusyLoad(const BusyLoad&) = delete;
  BusyLoad& operator=(const BusyLoad&) = delete;

  int started() const { return static_cast<int>(pids_.size()); }

 private:
  std::vector<pid_t> pids_;
};

}  // namespace bench
}  // namespace norix
