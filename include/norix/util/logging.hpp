// Logging set-up for programs built on the library.
#pragma once

namespace norix {

// Initialises glog for the program argv0, logging to the terminal (stderr) unless log files were
// asked for: glog writes them only when GLOG_logtostderr is set in the environment (to 0, say)
// or when its log directory is given (FLAGS_log_dir, from GLOG_log_dir, GOOGLE_LOG_DIR or
// TEST_TMPDIR, or set by the program before this call). Otherwise every run would leave its log
// files and their links in $TMPDIR, and the terminal would show nothing below ERROR. Call it
// once, first in main, in place of google::InitGoogleLogging.
void InitLogging(const char* argv0);

}  // namespace norix
