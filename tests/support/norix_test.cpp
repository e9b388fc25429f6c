#include "support/norix_test.hpp"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

namespace norix {
namespace testing {
namespace {

// The root's path, handed to the children that death tests start.
constexpr char kScratchRootVariable[] = "NORIX_TEST_SCRATCH_ROOT";

std::string scratch_root;
// The process that made the root, the only one that removes it: the child of a death test that
// gtest forks shares the parent's memory and may run exit handlers.
pid_t scratch_owner = 0;

void RemoveScratchRoot() {
  if (scratch_owner != getpid()) return;
  std::error_code ignored;
  std::filesystem::remove_all(scratch_root, ignored);
}

// A test that stops its process (a fatal check or an assert aborts, a fault, ctest's or the
// user's interrupt) still removes the root; then the signal takes its earlier course, so a
// sanitizer's report or a core dump is not lost.
constexpr int kStoppingSignals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGFPE,
                                    SIGILL,  SIGTERM, SIGINT, SIGHUP};
struct sigaction earlier_actions[NSIG];

void RemoveScratchRootAndStop(const int signal) {
  // Should the removal itself hang (a heap left locked by the fault), the alarm ends the process.
  alarm(5);
  RemoveScratchRoot();
  sigaction(signal, &earlier_actions[signal], nullptr);
  // A fault happens again when the faulting instruction resumes, now under the earlier handler.
  if (signal != SIGSEGV && signal != SIGBUS && signal != SIGFPE && signal != SIGILL) raise(signal);
}

}  // namespace

const std::string& ScratchRoot() {
  if (!scratch_root.empty()) return scratch_root;
  const char* inherited = getenv(kScratchRootVariable);
  if (!GTEST_FLAG_GET(internal_run_death_test).empty() && inherited != nullptr &&
      *inherited != '\0') {
    scratch_root = inherited;
    return scratch_root;
  }
  std::string pattern = (std::filesystem::temp_directory_path() / "norix-tests-XXXXXX").string();
  CHECK(mkdtemp(pattern.data()) != nullptr)
      << "cannot create a temporary directory in " << std::filesystem::temp_directory_path();
  scratch_root = pattern;
  scratch_owner = getpid();
  CHECK_EQ(setenv(kScratchRootVariable, scratch_root.c_str(), 1), 0);
  atexit(RemoveScratchRoot);
  struct sigaction action = {};
  action.sa_handler = RemoveScratchRootAndStop;
  action.sa_flags = SA_RESETHAND | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  for (const int signal : kStoppingSignals) sigaction(signal, &action, &earlier_actions[signal]);
  return scratch_root;
}

TempDir::TempDir() {
  std::string pattern = ScratchRoot() + "/norix-test-XXXXXX";
  char* made = mkdtemp(pattern.data());
  CHECK(made != nullptr) << "cannot create a temporary directory in " << ScratchRoot();
  path_ = made;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string ScratchLiteral(const std::string& text, const TempDir& dir) {
  const std::string literal_dir = Literal(dir.path());
  const std::string any_scratch = "/[^ ]*norix-test-[^/ ]*";
  std::string regex = Literal(text);
  for (size_t at = regex.find(literal_dir); at != std::string::npos;
       at = regex.find(literal_dir, at)) {
    regex.replace(at, literal_dir.size(), any_scratch);
    at += any_scratch.size();
  }
  return regex;
}

}  // namespace testing
}  // namespace norix
