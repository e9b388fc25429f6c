// A program of the including project: builds a small net from its text description through the
// library's public headers, runs it forward on the host and checks the result.
#include <glog/logging.h>
#include <google/protobuf/text_format.h>

#include <cstdio>
#include <vector>

#include "norix/common.hpp"
#include "norix/net.hpp"

int main(int, char** argv) {
  // Warnings and errors to stderr, no log files.
  FLAGS_logtostderr = true;
  FLAGS_minloglevel = google::GLOG_WARNING;
  google::InitGoogleLogging(argv[0]);
  // Four inputs summed by an inner product whose weights are all 1 and whose bias is 0.5.
  const char* description = R"(
    name: "sum"
    input: "x"
    input_dim: 1 input_dim: 1 input_dim: 1 input_dim: 4
    layers {
      layer {
        name: "sum" type: "innerproduct" num_output: 1
        weight_filler { type: "constant" value: 1 }
        bias_filler { type: "constant" value: 0.5 }
      }
      bottom: "x"
      top: "y"
    }
  )";
  norix::NetParameter param;
  if (!google::protobuf::TextFormat::ParseFromString(description, &param)) {
    std::fprintf(stderr, "uses_norix: the net description does not parse\n");
    return 1;
  }
  norix::Norix::set_mode(norix::Norix::CPU);
  norix::Net<float> net(param);
  norix::Blob<float> x(1, 1, 1, 4);
  float* values = x.mutable_cpu_data();
  for (int i = 0; i < 4; ++i) values[i] = static_cast<float>(i + 1);
  const std::vector<norix::Blob<float>*>& out = net.Forward({&x});
  const float y = out.at(0)->cpu_data()[0];
  if (y != 10.5f) {
    std::fprintf(stderr, "uses_norix: the net gave %g, not 10.5\n", y);
    return 1;
  }
  std::printf("uses_norix: 1 + 2 + 3 + 4 + 0.5 = %g\n", y);
  return 0;
}
