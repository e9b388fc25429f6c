// A process that forks while another of its threads computes: the child has only the forking
// thread, and must still find the library's locks free, get threads of its own, and find the
// batch an input layer's prefetch worker was filling filled.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "norix/blob.hpp"
#include "norix/common.hpp"
#include "norix/layer.hpp"
#include "norix/util/math_functions.hpp"
#include "norix/util/parallel.hpp"
#include "support/data_fixtures.hpp"
#include "support/norix_test.hpp"

namespace norix {
namespace {

// One pass: values in, y = a .* b, a product and a dropout draw on the mode's side (the host
// stream or the device generator), the results read back; true when they are right. Big enough
// for the host team and for several launch chunks.
bool Pass(const Norix::Mode mode) {
  constexpr int kCount = 1 << 17;
  constexpr int kSide = 128;
  Blob<float> a(1, 1, 1, kCount), b(1, 1, 1, kCount), y(1, 1, 1, kCount);
  Blob<float> m(1, 1, kSide, kSide), p(1, 1, kSide, kSide);
  for (int i = 0; i < kCount; ++i) {
    a.mutable_cpu_data()[i] = static_cast<float>(i % 7);
    b.mutable_cpu_data()[i] = 2;
  }
  for (int i = 0; i < kSide * kSide; ++i) m.mutable_cpu_data()[i] = i % kSide == i / kSide;
  if (mode == Norix::GPU) {
    norix_gpu_mul<float>(kCount, a.gpu_data(), b.gpu_data(), y.mutable_gpu_data());
    norix_gpu_gemm<float>(CblasNoTrans, CblasNoTrans, kSide, kSide, kSide, 1.0f, m.gpu_data(),
                          m.gpu_data(), 0.0f, p.mutable_gpu_data());
  } else {
    const float* in = a.cpu_data();
    float* out = y.mutable_cpu_data();
    ParallelFor(kCount, 3, [&](const int64_t begin, const int64_t end) {
      for (int64_t i = begin; i < end; ++i) out[i] = in[i] * 2;
    });
    norix_cpu_gemm<float>(CblasNoTrans, CblasNoTrans, kSide, kSide, kSide, 1.0f, m.cpu_data(),
                          m.cpu_data(), 0.0f, p.mutable_cpu_data());
  }
  for (int i = 0; i < kCount; ++i) {
    if (y.cpu_data()[i] != static_cast<float>(2 * (i % 7))) return false;
  }
  for (int i = 0; i < kSide * kSide; ++i) {
    if (p.cpu_data()[i] != static_cast<float>(i % kSide == i / kSide)) return false;
  }
  // Dropout at ratio 0.5 keeps each value doubled or drops it.
  LayerParameter dropout;
  dropout.set_name("drop");
  dropout.set_type("dropout");
  dropout.set_dropout_ratio(0.5);
  std::unique_ptr<Layer<float>> layer(GetLayer<float>(dropout));
  Blob<float> kept;
  std::vector<Blob<float>*> bottom{&a}, top{&kept};
  layer->SetUp(bottom, &top);
  layer->Forward(bottom, &top);
  for (int i = 0; i < kCount; ++i) {
    const float v = kept.cpu_data()[i];
    if (v != 0 && v != 2 * a.cpu_data()[i]) return false;
  }
  return true;
}

// Waits up to `seconds` for the child; kills it and returns false when it does not end by then.
bool EndsInTime(const pid_t child, const int seconds, int* status) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(child, status, WNOHANG) == child) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  kill(child, SIGKILL);
  waitpid(child, status, 0);
  return false;
}

TEST(ForkTest, AChildForkedWhileAnotherThreadComputesMakesItsOwnPass) {
#if defined(__SANITIZE_ADDRESS__)
  // This compiler's AddressSanitizer takes no lock of its allocator around fork: a child forked
  // while another thread allocates can hang in its first malloc (seen here, in the sanitizer's
  // own code), which is no fault of the library's.
  GTEST_SKIP() << "AddressSanitizer's allocator is not fork-safe";
#endif
  // CUDA itself cannot run in a child forked after the parent used it: GPU mode on the emulated
  // device only.
  std::vector<Norix::Mode> modes{Norix::CPU};
  NORIX_IF_EMULATED_DEVICE(modes.push_back(Norix::GPU));
  for (const Norix::Mode mode : modes) {
    SCOPED_TRACE(mode == Norix::GPU ? "GPU mode (emulated device)" : "CPU mode");
    testing::ScopedHostThreads fixed(4);
    std::atomic<bool> stop{false};
    std::atomic<int> parent_passes{0};
    std::thread worker([&] {
      Norix::set_mode(mode);
      while (!stop.load()) {
        if (!Pass(mode)) ADD_FAILURE() << "a pass in the parent went wrong";
        parent_passes.fetch_add(1);
      }
    });
    while (parent_passes.load() == 0) std::this_thread::yield();
    int hung = 0, failed = 0;
    constexpr int kChildren = 60;
    for (int c = 0; c < kChildren; ++c) {
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        Norix::set_mode(mode);
        _exit(Pass(mode) ? 0 : 1);
      }
      int status = 0;
      if (!EndsInTime(child, 20, &status)) {
        ++hung;
      } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ++failed;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500 + 97 * c % 1000));
    }
    stop = true;
    worker.join();
    Norix::set_mode(Norix::CPU);
    EXPECT_EQ(hung, 0) << "children that hung, of " << kChildren;
    EXPECT_EQ(failed, 0) << "children whose pass failed, of " << kChildren;
  }
}

// What a batch holds: its values and its labels, in order.
struct Batch {
  std::vector<float> data, labels;
  bool operator==(const Batch& other) const { return data == other.data && labels == other.labels; }
};

Batch Delivered(const testing::InputRun<float>& run) {
  return Batch{testing::BlobData(run.data), testing::BlobData(run.label)};
}

// A prefetching layer over a source of one and a half batches of entries, so that each batch
// differs from the one before it; the batches are large enough that a worker is still filling
// one when the test forks.
struct PrefetchCase {
  std::string name;
  LayerParameter param;
  std::vector<std::vector<float>> entry_data;  // the values of each entry of the source
  std::vector<float> entry_labels;

  // Batch b: the entries from b * batchsize on, wrapping to the first after the last.
  Batch Expected(const int b) const {
    Batch batch;
    const int batchsize = static_cast<int>(param.batchsize());
    for (int item = 0; item < batchsize; ++item) {
      const size_t entry = (static_cast<size_t>(b) * batchsize + item) % entry_labels.size();
      batch.data.insert(batch.data.end(), entry_data[entry].begin(), entry_data[entry].end());
      batch.labels.push_back(entry_labels[entry]);
    }
    return batch;
  }
};

LayerParameter InputParam(const std::string& type, const std::string& source, const int batchsize) {
  LayerParameter param;
  param.set_name("input");
  param.set_type(type);
  param.set_source(source);
  param.set_batchsize(batchsize);
  return param;
}

// "data": batches of 2000 of 3000 records of 1 x 8 x 8, record r labelled r and byte (h, w) =
// (7 r + 8 h + w) mod 256.
PrefetchCase DataCase(const testing::TempDir& dir) {
  PrefetchCase c{"data", InputParam("data", dir.File("db"), 2000), {}, {}};
  std::vector<Datum> records;
  for (int r = 0; r < 3000; ++r) {
    const auto value = [r](int, int h, int w) { return (7 * r + 8 * h + w) % 256; };
    records.push_back(testing::ByteDatum(1, 8, 8, r, value));
    c.entry_data.emplace_back();
    for (int i = 0; i < 64; ++i) c.entry_data.back().push_back(value(0, i / 8, i % 8));
    c.entry_labels.push_back(static_cast<float>(r));
  }
  testing::WriteDatumDb(c.param.source(), records);
  return c;
}

// "images": batches of 400 of a list of 600 lines naming five 4 x 4 images in turn, image k
// labelled 10 + k with byte (c, h, w) = 50 k + 10 c + 4 h + w.
PrefetchCase ImagesCase(const testing::TempDir& dir) {
  PrefetchCase c{"images", InputParam("images", dir.File("list.txt"), 400), {}, {}};
  const auto value = [](int k) {
    return [k](int ch, int h, int w) { return 50 * k + 10 * ch + 4 * h + w; };
  };
  for (int k = 0; k < 5; ++k) {
    testing::WriteImage(dir.File("img" + std::to_string(k) + ".png"), 4, 4, value(k));
  }
  std::string list;
  for (int line = 0; line < 600; ++line) {
    const int k = line % 5;
    list += dir.File("img" + std::to_string(k) + ".png") + " " + std::to_string(10 + k) + "\n";
    c.entry_data.emplace_back();
    for (int i = 0; i < 48; ++i) c.entry_data.back().push_back(value(k)(i / 16, i / 4 % 4, i % 4));
    c.entry_labels.push_back(static_cast<float>(10 + k));
  }
  testing::WriteText(c.param.source(), list);
  return c;
}

// How a child ended, for a failure message.
std::string Ending(const int status) {
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status) == 1 ? "delivered a wrong batch"
                                    : "exited with status " + std::to_string(WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    return WTERMSIG(status) == SIGALRM ? "hung"
                                       : "died of signal " + std::to_string(WTERMSIG(status));
  }
  return "ended oddly";
}

// The fork comes right after SetUp or a Forward has started the worker on the next batch. The
// child's next two batches (the first from the parent's worker, the second from a worker of its
// own) and the parent's next batch are each the right one, filled.
TEST(ForkTest, AChildForkedDuringAPrefetchGetsItsBatchFilled) {
#if defined(__SANITIZE_ADDRESS__)
  // The worker may still be ending (its thread's state freed) when the fork comes; see above.
  GTEST_SKIP() << "AddressSanitizer's allocator is not fork-safe";
#endif
  testing::TempDir dir;
  for (const PrefetchCase& c : {DataCase(dir), ImagesCase(dir)}) {
    SCOPED_TRACE(c.name);
    for (int forwards_before = 0; forwards_before < 3; ++forwards_before) {
      SCOPED_TRACE("forked after " + std::to_string(forwards_before) + " forward passes");
      testing::InputRun<float> run(c.param);
      for (int f = 0; f < forwards_before; ++f) run.Forward();
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        alarm(20);  // a child that hangs ends rather than holding the test up
        bool filled = true;
        for (int b = forwards_before; b < forwards_before + 2; ++b) {
          run.Forward();
          filled = filled && Delivered(run) == c.Expected(b);
        }
        _exit(filled ? 0 : 1);
      }
      int status = 0;
      ASSERT_TRUE(EndsInTime(child, 40, &status)) << "the child did not end";
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child " << Ending(status);
      run.Forward();
      EXPECT_TRUE(Delivered(run) == c.Expected(forwards_before))
          << "the parent's batch after the fork";
    }
  }
}

}  // namespace
}  // namespace norix
