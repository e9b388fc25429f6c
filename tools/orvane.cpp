// orvane: draws images of one class of a trained net by Hamiltonian Monte Carlo over its input.
//
//   orvane settings-file weights-file [label]
//
// settings-file: sampler settings (SolverParameter, text format; see docs/sampler-settings.md).
// weights-file: trained weights (NetParameter, wire format), matched to the net's layers by name.
// label: the class to sample, a decimal int; without it, or when it is negative, the settings'
// display is used.
// -h or --help anywhere on the command line prints the usage and nothing else is done.
#include <glog/logging.h>
#include <signal.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "norix/proto/norix.pb.h"
#include "norix/util/io.hpp"
#include "norix/util/logging.hpp"
#include "norix/visualizer.hpp"

namespace {

// A label is an optional sign and decimal digits, nothing else, within the range of int.
bool ParseLabel(const char* text, int* label) {
  const char* digits = text;
  if (*digits == '+' || *digits == '-') ++digits;
  if (*digits == '\0') return false;
  for (const char* c = digits; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
  }
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  if (errno == ERANGE || *end != '\0' || value < INT_MIN || value > INT_MAX) return false;
  *label = static_cast<int>(value);
  return true;
}

bool IsHelpOption(const char* arg) {
  return std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0;
}

void PrintHelp() {
  std::cout << "Usage: orvane visualizer_proto_file net_file [label]\n"
               "Draws images of one class of a trained net by Hamiltonian Monte Carlo over its "
               "input and writes them as PNG snapshots.\n"
               "  visualizer_proto_file  the sampler settings (SolverParameter, text format)\n"
               "  net_file               the trained weights (NetParameter, wire format)\n"
               "  label                  the class to draw, a decimal number; without it, or when "
               "it is negative, the settings' display\n"
               "The settings and the exit status are described in docs/sampler-settings.md of "
               "the Norix sources.\n";
}

}  // namespace

int main(int argc, char** argv) {
  norix::InitLogging(argv[0]);
  // Under a file-size limit a write beyond it then fails with EFBIG, which the snapshot writer
  // reports, instead of the signal's default action killing the run without a word and leaving a
  // cut file.
  signal(SIGXFSZ, SIG_IGN);
  for (int i = 1; i < argc; ++i) {
    if (IsHelpOption(argv[i])) {
      PrintHelp();
      return std::cout.flush() ? 0 : 1;
    }
  }
  if (argc < 3) {
    LOG(ERROR) << "Usage: orvane visualizer_proto_file net_file";
    return 1;
  }
  if (argc > 4) {
    LOG(ERROR) << "orvane takes at most three arguments (settings file, weights file, label); "
               << "got " << argc - 1 << ". Usage: orvane visualizer_proto_file net_file [label]";
    return 1;
  }
  int label = -1;
  if (argc == 4 && !ParseLabel(argv[3], &label)) {
    LOG(ERROR) << "The label \"" << argv[3] << "\" is not a whole decimal number from " << INT_MIN
               << " to " << INT_MAX << ".";
    return 1;
  }

  norix::SolverParameter solver_param;
  norix::ReadProtoFromTextFile(argv[1], &solver_param);
  LOG(INFO) << "Starting visualization";
  {
    // Given the weights, the net refuses ones that do not fit before it allocates its parameters.
    norix::Visualizer<float> visualizer(solver_param, argv[2]);
    LOG(INFO) << "Visualizing " << argv[2];
    visualizer.Visualize(std::string(argv[2]), label);
    LOG(INFO) << "Visualization Done.";
    // A run whose images did not all reach the disk has not done what it was asked.
    if (visualizer.snapshots_not_written() > 0) {
      LOG(ERROR) << visualizer.snapshots_not_written()
                 << " snapshot files were not written (see the ERROR lines above).";
      return 1;
    }
  }
  return 0;
}
