// The input layers at batch 64 on CIFAR-sized records (3 x 32 x 32; crop 28 and mirror for
// "data" and "images"): items per second through Forward, which waits for the worker, so on an
// otherwise idle thread this is the worker's rate. Then the overlap: with the net's own work per
// batch simulated by a busy wait longer than the worker's run, how long Forward still waits for
// the worker, as a share of the worker's time per batch (near 0 when the overlap works).
// The inputs are written once, through leveldb, OpenCV and HDF5, into a scratch directory under
// the build directory.
#include <benchmark/benchmark.h>
#include <hdf5.h>
#include <hdf5_hl.h>
#include <leveldb/db.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <opencv2/core/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "norix/data_layers.hpp"
#include "norix/layer.hpp"

namespace norix {
namespace {

constexpr int kBatch = 64;
constexpr int kRecords = 512;
constexpr int kSide = 32;

using Clock = std::chrono::steady_clock;

// The inputs of all four layers, written on first use and removed at exit.
class Inputs {
 public:
  static Inputs& Get() {
    static Inputs inputs;
    return inputs;
  }
  std::string File(const std::string& name) const { return dir_.File(name); }

 private:
  Inputs() {
    std::mt19937 rng(17);
    std::uniform_int_distribution<int> byte(0, 255);
    // leveldb of Datum records.
    leveldb::Options options;
    options.create_if_missing = true;
    leveldb::DB* db = nullptr;
    CHECK(leveldb::DB::Open(options, File("db"), &db).ok());
    for (int r = 0; r < kRecords; ++r) {
      Datum datum;
      datum.set_channels(3);
      datum.set_height(kSide);
      datum.set_width(kSide);
      datum.set_label(r % 10);
      std::string bytes(3 * kSide * kSide, '\0');
      for (char& b : bytes) b = static_cast<char>(byte(rng));
      datum.set_data(bytes);
      char key[16];
      std::snprintf(key, sizeof(key), "%08d", r);
      CHECK(db->Put(leveldb::WriteOptions(), key, datum.SerializeAsString()).ok());
    }
    delete db;
    // PNG images and their list.
    std::ofstream list(File("list.txt"));
    for (int r = 0; r < kBatch * 2; ++r) {
      cv::Mat image(kSide, kSide, CV_8UC3);
      for (int i = 0; i < kSide * kSide * 3; ++i) image.data[i] = static_cast<uchar>(byte(rng));
      const std::string path = File("img" + std::to_string(r) + ".png");
      CHECK(cv::imwrite(path, image));
      list << path << " " << r % 10 << "\n";
    }
    list.close();
    // One HDF5 file of rows.
    const hid_t file = H5Fcreate(File("rows.h5").c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    std::vector<float> data(static_cast<size_t>(kRecords) * 3 * kSide * kSide), label(kRecords);
    for (float& v : data) v = byte(rng) / 255.f;
    for (int r = 0; r < kRecords; ++r) label[r] = r % 10;
    const hsize_t data_dims[4] = {kRecords, 3, kSide, kSide}, label_dims[1] = {kRecords};
    CHECK_GE(H5LTmake_dataset_float(file, "data", 4, data_dims, data.data()), 0);
    CHECK_GE(H5LTmake_dataset_float(file, "label", 1, label_dims, label.data()), 0);
    H5Fclose(file);
    std::ofstream(File("hdf5_list.txt")) << File("rows.h5") << "\n";
    // A 256 x 256 image with windows of 20 to 60 pixels, warped to 32 x 32.
    cv::Mat scene(256, 256, CV_8UC3);
    for (int i = 0; i < 256 * 256 * 3; ++i) scene.data[i] = static_cast<uchar>(byte(rng));
    CHECK(cv::imwrite(File("scene.png"), scene));
    std::ofstream windows(File("windows.txt"));
    windows << "# 0 " << File("scene.png") << " 3 256 256 40\n";
    std::uniform_int_distribution<int> corner(0, 190), size(20, 60);
    for (int w = 0; w < 40; ++w) {
      const int x = corner(rng), y = corner(rng), s = size(rng);
      windows << (w % 2 ? 1 + w % 5 : 0) << " " << (w % 2 ? 0.8 : 0.1) << " " << x << " " << y
              << " " << x + s << " " << y + s << "\n";
    }
  }
  bench::ScratchDirectory dir_;
};

LayerParameter Param(const std::string& type) {
  Inputs& in = Inputs::Get();
  LayerParameter param;
  param.set_name(type);
  param.set_type(type);
  param.set_batchsize(kBatch);
  if (type == "data" || type == "images") {
    param.set_source(in.File(type == "data" ? "db" : "list.txt"));
    param.set_cropsize(28);
    param.set_mirror(true);
  } else if (type == "hdf5_data") {
    param.set_source(in.File("hdf5_list.txt"));
  } else {
    param.set_source(in.File("windows.txt"));
    param.set_cropsize(kSide);
    param.set_det_context_pad(2);
  }
  return param;
}

const char* const kTypes[] = {"data", "images", "hdf5_data", "window_data"};

struct Layered {
  explicit Layered(const std::string& type) : layer(GetLayer<float>(Param(type))) {
    tops = {&data, &label};
    layer->SetUp({}, &tops);
  }
  void Forward() { layer->Forward({}, &tops); }
  Blob<float> data, label;
  std::vector<Blob<float>*> tops;
  std::unique_ptr<Layer<float>> layer;
};

void BM_Forward(benchmark::State& state) {
  FLAGS_minloglevel = google::GLOG_ERROR;
  Norix::set_mode(Norix::CPU);
  const std::string type = kTypes[state.range(0)];
  state.SetLabel(type);
  Layered run(type);
  for (auto _ : state) {
    run.Forward();
    benchmark::DoNotOptimize(run.data.cpu_data());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_Forward)->DenseRange(0, 2)->UseRealTime()->Unit(benchmark::kMillisecond);
// "window_data" decodes its image anew for every item.
BENCHMARK(BM_Forward)->Arg(3)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(20);

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

void BusyWait(double seconds) {
  const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(seconds));
  while (Clock::now() < end) {
  }
}

// The prefetching layers: the worker's time per batch (Forward back to back), then Forward's
// time when range(1) / 100 times that much other work (150 %, 300 %; a busy wait, holding a core
// as a net's pass would) runs between the calls. Part of that time is Forward's own copy of the
// batch and the start of the next worker, measured apart after an idle pause of 3 worker times; the
// rest is the wait.
void BM_ForwardWait(benchmark::State& state) {
  FLAGS_minloglevel = google::GLOG_ERROR;
  Norix::set_mode(Norix::CPU);
  const std::string type = kTypes[state.range(0)];
  state.SetLabel(type);
  Layered run(type);
  run.Forward();
  const int kWarm = 10;
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < kWarm; ++i) run.Forward();
  const double worker = Seconds(Clock::now() - start) / kWarm;
  double busy_forward = 0, idle_forward = 0;
  int64_t batches = 0;
  for (auto _ : state) {
    BusyWait(state.range(1) / 100.0 * worker);
    Clock::time_point before = Clock::now();
    run.Forward();
    busy_forward += Seconds(Clock::now() - before);
    std::this_thread::sleep_for(std::chrono::duration<double>(3 * worker));
    before = Clock::now();
    run.Forward();
    idle_forward += Seconds(Clock::now() - before);
    ++batches;
  }
  const double wait = std::max(0.0, (busy_forward - idle_forward) / batches);
  state.counters["worker_ms"] = 1e3 * worker;
  state.counters["forward_ms"] = 1e3 * busy_forward / batches;
  state.counters["copy_ms"] = 1e3 * idle_forward / batches;
  state.counters["wait_pct"] = 100 * wait / worker;
}
// Repeated, and reported as mean and median: on a loaded machine a single run of the busy wait
// can starve the worker of a core.
BENCHMARK(BM_ForwardWait)
    ->ArgsProduct({{0, 1}, {150, 300}})
    ->Iterations(30)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ForwardWait)
    ->Args({3, 150})
    ->Iterations(10)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace norix

int main(int argc, char** argv) {
  return norix::bench::RunBenchmarks(argc, argv);
}
