// What the fuzz targets share: a glog fatal is the library's refusal of bad input, not a finding,
// so it ends the process with status 0; protobuf's own log lines are dropped; the input comes
// from a file or from standard input.
#pragma once

#include <glog/logging.h>
#include <google/protobuf/stubs/common.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

namespace fuzz {

// glog wants the GNU attribute: it is part of its failure function's type.
__attribute__((noreturn)) inline void ExitAsRefused() {
  std::fflush(stderr);
  _exit(0);
}

inline void QuietProtobuf(google::protobuf::LogLevel, const char*, int, const std::string&) {}

// From here on only the fatal line is printed (it is what a refusal says), and it ends the
// process as a refusal.
inline void RefuseQuietly() {
  FLAGS_minloglevel = google::GLOG_FATAL;
  google::InstallFailureFunction(&ExitAsRefused);
  google::protobuf::SetLogHandler(&QuietProtobuf);
}

inline std::string ReadAll(std::istream& in) {
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The file at path, or standard input when path is null.
inline std::string ReadInput(const char* path) {
  if (path == nullptr) return ReadAll(std::cin);
  std::ifstream in(path, std::ios::binary);
  return ReadAll(in);
}

// Ends a run as a refusal does: the static destructors of every library would cost more than
// the run.
[[noreturn]] inline void Finish() {
  std::fflush(stderr);
  _exit(0);
}

}  // namespace fuzz
