#include "norix/util/logging.hpp"

#include <glog/logging.h>

#include <cstdlib>

namespace norix {

void InitLogging(const char* argv0) {
  // glog takes its flags' defaults from these variables; any value set is the user's choice.
  const bool files_asked_for = std::getenv("GLOG_logtostderr") != nullptr || !FLAGS_log_dir.empty();
  if (!files_asked_for) FLAGS_logtostderr = true;
  google::InitGoogleLogging(argv0);
}

}  // namespace norix
