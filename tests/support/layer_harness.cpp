/*
 * Runs a layer case in different ways and reports where the results disagree: device against host,
 * several host team sizes against one, and Backward's gradients against finite differences.
 * LayerRun builds the blobs and the layer, runs SetUp and holds the inputs and objective weights
 * that later passes write again. Pass copies what a pass leaves behind into an Outcome of doubles,
 * and ExpectSameOutcome compares two of them under a Criterion. The gradient check instead changes
 * one value at a time and calls Evaluate. Mismatches are recorded without stopping the test, while
 * broken preconditions stop at a CHECK.
 */
#include "support/layer_harness.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <iomanip>
#include <limits>
#include <sstream>
#include <utility>

#include "norix/util/parallel.hpp"

namespace norix {
namespace testing {

namespace {

// Mismatching elements listed per blob before the rest are only counted.
constexpr int kMaxReported = 5;
// Seeds of the stale diffs written before Backward.
constexpr uint32_t kStaleSeed = 9001;
// The host team sizes that thread-count comparisons run at, uneven ones among them;
// the first is the reference.
const std::vector<int> kThreadCounts = {1, 2, 3, 7};
// The context's seed before each run of a thread-count comparison.
constexpr unsigned int kThreadCountSeed = 1701;

// Declared without a general body, so a use with an element type other than float or double does
// not build.
template <typename Dtype>
const char* DtypeName();
template <>
const char* DtypeName<float>() {
  return "float";
}
template <>
const char* DtypeName<double>() {
  return "double";
}

const char* ModeName(Norix::Mode mode) {
  return mode == Norix::CPU ? "host" : "device";
}

// "(tolerance 1e-05)", in the stream's default precision rather than the full digits gtest uses.
std::string ToleranceText(double tol) {
  std::ostringstream out;
  out << "(tolerance " << tol << ")";
  return out.str();
}

// Restores the compute mode of the caller, whatever a check sets in between.
class ModeGuard {
 public:
  // The mode is read at construction and put back by the destructor, so early returns are covered
  // too. RunOnce and GradientsInMode set the mode and leave it set; their callers hold the guard.
  ModeGuard() : saved_(Norix::mode()) {}
  ~ModeGuard() { Norix::set_mode(saved_); }

 private:
  Norix::Mode saved_;
};

Shape ShapeOf(int num, int channels, int height, int width) {
  Shape s;
  s.num = num;
  s.channels = channels;
  s.height = height;
  s.width = width;
  return s;
}

template <typename Dtype>
Shape ShapeOf(const Blob<Dtype>& blob) {
  return ShapeOf(blob.num(), blob.channels(), blob.height(), blob.width());
}

// Undoes the blob order in which width runs fastest, then height, channels and num. In a 2x3x4x5
// shape, index 67 gives w = 67 % 5 = 2, h = 13 % 4 = 1, c = 3 % 3 = 0 and n = 1; back again, 1*60
// + 0*20 + 1*5 + 2 = 67. The extents must be nonzero, which holds for an index of an existing
// element.
std::string Position(const Shape& shape, int index) {
  std::ostringstream out;
  const int w = index % shape.width;
  const int h = (index / shape.width) % shape.height;
  const int c = (index / shape.width / shape.height) % shape.channels;
  const int n = index / shape.width / shape.height / shape.channels;
  out << "element " << index << " (n " << n << ", c " << c << ", h " << h << ", w " << w << ")";
  return out.str();
}

// When two results of one element count as the same, and how a failure says so.
struct Criterion {
  // Called with the expected value first and the actual one second.
  std::function<bool(double, double)> same;
  std::string text;  // "(tolerance 1e-05)"
};

// The lambda holds its own copy of tol, so the Criterion can outlive this call.
Criterion Within(double tol) {
  return {[tol](double a, double b) { return Near(a, b, tol); }, ToleranceText(tol)};
}

// Identical bits: a float or double widened to double keeps its bits apart from every other
// value's, so -0 differs from +0 and one NaN from another.
Criterion BitForBit() {
  // Comparing with == would take -0 and +0 as equal and would report a NaN as different from an
  // identical NaN.
  return {[](double a, double b) { return std::memcmp(&a, &b, sizeof(double)) == 0; },
          "(bit for bit)"};
}

// One failure per blob, listing the first mismatching elements.
void ExpectAllMatch(const std::string& context, const std::string& what, const Shape& shape,
                    const std::vector<double>& expected, const char* expected_name,
                    const std::vector<double>& actual, const char* actual_name,
                    const Criterion& criterion) {
  // The loop below indexes both vectors by the expected size, so unequal lengths have to end here.
  if (expected.size() != actual.size()) {
    ADD_FAILURE() << context << ": " << what << " holds " << actual.size() << " values on the "
                  << actual_name << " side but " << expected.size() << " on the " << expected_name
                  << " side";
    return;
  }
  std::ostringstream list;
  // Seventeen significant digits tell any two different doubles apart, so even a difference in the
  // last bit shows in the message.
  list << std::setprecision(17);
  int bad = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    if (criterion.same(expected[i], actual[i])) continue;
    // The count goes on past the listing limit: with 8 mismatches, five are listed and the message
    // still says 8.
    if (++bad <= kMaxReported) {
      list << "\n  " << what << " " << Position(shape, static_cast<int>(i)) << ": " << expected_name
           << " " << expected[i] << " vs " << actual_name << " " << actual[i];
    }
  }
  if (bad > 0) {
    ADD_FAILURE() << context << ": " << bad << " of " << expected.size() << " elements of " << what
                  << " differ " << criterion.text << list.str();
  }
}

void ExpectAllNear(const std::string& context, const std::string& what, const Shape& shape,
                   const std::vector<double>& expected, const char* expected_name,
                   const std::vector<double>& actual, const char* actual_name, double tol) {
  ExpectAllMatch(context, what, shape, expected, expected_name, actual, actual_name, Within(tol));
}

// A maker counts as empty unless both of its functions are set, so one with only make_float falls
// back to GetLayer for both element types.
template <typename Dtype>
Layer<Dtype>* MakeLayer(const LayerMaker& maker, const LayerParameter& param);
template <>
Layer<float>* MakeLayer<float>(const LayerMaker& maker, const LayerParameter& param) {
  return maker.empty() ? GetLayer<float>(param) : maker.make_float(param);
}
template <>
Layer<double>* MakeLayer<double>(const LayerMaker& maker, const LayerParameter& param) {
  return maker.empty() ? GetLayer<double>(param) : maker.make_double(param);
}

template <typename Dtype>
void WriteData(const std::vector<double>& values, Blob<Dtype>* blob) {
  // The number of values must match the blob as it is shaped now. Values are narrowed to Dtype on
  // writing; a float that DataOf widened to double comes back unchanged, so parameters carried
  // from one run to another stay exact.
  CHECK_EQ(static_cast<int>(values.size()), blob->count());
  if (blob->count() == 0) return;
  Dtype* data = blob->mutable_cpu_data();
  for (size_t i = 0; i < values.size(); ++i) data[i] = static_cast<Dtype>(values[i]);
}

template <typename Dtype>
void WriteDiff(const std::vector<double>& values, Blob<Dtype>* blob) {
  CHECK_EQ(static_cast<int>(values.size()), blob->count());
  if (blob->count() == 0) return;
  Dtype* diff = blob->mutable_cpu_diff();
  for (size_t i = 0; i < values.size(); ++i) diff[i] = static_cast<Dtype>(values[i]);
}

// What one pass (SetUp, Forward, Backward) leaves behind.
struct Outcome {
  std::vector<Shape> top_shapes;
  std::vector<std::vector<double>> tops;
  std::vector<std::vector<double>> bottom_diffs;  // empty for bottoms not checked
  std::vector<Shape> param_shapes;
  // Taken before Forward, so these are the values the pass started from.
  std::vector<std::vector<double>> params;
  std::vector<std::vector<double>> param_diffs;
  double loss = 0;
};

// Forward, and unless told otherwise Backward, over the run's current inputs, and what they
// leave behind; without backward, the outcome holds no gradients and a loss of 0.
template <typename Dtype>
Outcome Pass(const LayerCase& c, LayerRun<Dtype>* run, const bool backward = true) {
  // The order matters: parameters are copied before Forward, tops right after it and diffs after
  // Backward. All of them are copies, so the Outcome stays valid when the run is gone or its blobs
  // are written again.
  std::vector<std::shared_ptr<Blob<Dtype>>>& blobs = run->layer().blobs();
  Outcome out;
  for (const auto& blob : blobs) {
    out.param_shapes.push_back(ShapeOf(*blob));
    out.params.push_back(DataOf(*blob));
  }
  run->Forward();
  for (Blob<Dtype>* top : run->tops()) {
    out.top_shapes.push_back(ShapeOf(*top));
    out.tops.push_back(DataOf(*top));
  }
  if (!backward) return out;
  out.loss = run->Backward(true);
  for (size_t i = 0; i < c.bottoms.size(); ++i) {
    // An unchecked bottom still gets an entry, an empty one, so that position i keeps meaning
    // bottom i. Two empty entries compare as equal.
    out.bottom_diffs.push_back(c.bottoms[i].check_gradient ? DiffOf(run->bottom(i))
                                                           : std::vector<double>());
  }
  for (const auto& blob : blobs) {
    out.param_diffs.push_back(c.check_params ? DiffOf(*blob) : std::vector<double>());
  }
  return out;
}

// Runs the case once in mode; with params given, the layer's parameters are replaced by them
// after SetUp, so that both paths start from the same values whatever the fillers drew.
template <typename Dtype>
Outcome RunOnce(const LayerCase& c, Norix::Mode mode,
                const std::vector<std::vector<double>>* params) {
  // The mode must be set before the LayerRun is built, because its constructor already runs SetUp.
  Norix::set_mode(mode);
  LayerRun<Dtype> run(c);
  if (params != nullptr) {
    std::vector<std::shared_ptr<Blob<Dtype>>>& blobs = run.layer().blobs();
    CHECK_EQ(params->size(), blobs.size()) << "the two runs set up different parameter blobs";
    // This comes after the constructor has applied param_fill, so the given values win over it.
    // WriteData also checks that each blob has the expected count.
    for (size_t i = 0; i < blobs.size(); ++i) WriteData((*params)[i], blobs[i].get());
  }
  return Pass(c, &run);
}

// Every top, the loss, and every gradient the case checks, compared element by element.
void ExpectSameOutcome(const std::string& context, const LayerCase& c, const Outcome& expected,
                       const char* expected_name, const Outcome& actual, const char* actual_name,
                       const Criterion& criterion) {
  // Both outcomes must come from the same case, since the expected side's sizes drive the loops
  // over both.
  for (size_t t = 0; t < expected.tops.size(); ++t) {
    const std::string what = "top " + std::to_string(t);
    const Shape& es = expected.top_shapes[t];
    const Shape& as = actual.top_shapes[t];
    // Shapes are compared before values because equal counts are not enough: 1x1x2x3 and 1x1x3x2
    // both hold six elements. A mismatch skips this top only; the others, the loss and the
    // gradients are still compared.
    if (es.num != as.num || es.channels != as.channels || es.height != as.height ||
        es.width != as.width) {
      ADD_FAILURE() << context << ": " << what << " has shape " << ShapeName(es) << " on the "
                    << expected_name << " side but " << ShapeName(as) << " on the " << actual_name
                    << " side";
      continue;
    }
    ExpectAllMatch(context, what, es, expected.tops[t], expected_name, actual.tops[t], actual_name,
                   criterion);
  }
  // For passes without Backward both losses are 0 and the gradient lists are empty, so only the
  // tops are really compared.
  if (!criterion.same(expected.loss, actual.loss)) {
    ADD_FAILURE() << context << ": loss " << std::setprecision(17) << expected.loss << " on the "
                  << expected_name << " side vs " << actual.loss << " on the " << actual_name
                  << " side " << criterion.text;
  }
  for (size_t b = 0; b < expected.bottom_diffs.size(); ++b) {
    ExpectAllMatch(context, "bottom " + std::to_string(b) + " diff", c.bottoms[b].shape,
                   expected.bottom_diffs[b], expected_name, actual.bottom_diffs[b], actual_name,
                   criterion);
  }
  for (size_t p = 0; p < expected.param_diffs.size(); ++p) {
    ExpectAllMatch(context, "param " + std::to_string(p) + " diff", expected.param_shapes[p],
                   expected.param_diffs[p], expected_name, actual.param_diffs[p], actual_name,
                   criterion);
  }
}

template <typename Dtype>
void DeviceMatchesHost(const LayerCase& c) {
  ModeGuard guard;
  // The host has to run first, as its starting parameters are what the device run receives.
  const Outcome host = RunOnce<Dtype>(c, Norix::CPU, nullptr);
  const Outcome device = RunOnce<Dtype>(c, Norix::GPU, &host.params);
  const std::string context = c.name + " [" + DtypeName<Dtype>() + ", device vs host]";
  ExpectSameOutcome(context, c, host, "host", device, "device",
                    Within(Tolerance<Dtype>::kDeviceVsHost));
}

// One layer, run again at each team size from the same inputs.
template <typename Dtype>
void SameAtThreadCounts(const LayerCase& c, const bool backward) {
  ModeGuard guard;
  Norix::set_mode(Norix::CPU);
  // The layer is set up once, before the first team size is fixed, so the team sizes apply to the
  // passes and not to SetUp.
  LayerRun<Dtype> run(c);
  Outcome reference;
  for (const int threads : kThreadCounts) {
    ScopedHostThreads fixed(threads);
    // The same draws at every count, for a layer that takes them from the context's stream.
    Norix::set_random_seed(kThreadCountSeed);
    // Forward in place overwrites bottom 0, so without this the second count would start from the
    // first one's output.
    run.WriteInputs();
    // A top element that a pass fails to write must not keep the previous count's value (the
    // gradients get stale values from Backward itself). In place, top 0 holds the inputs.
    for (size_t t = c.in_place ? 1 : 0; t < run.tops().size(); ++t) {
      Blob<Dtype>& top = run.top(static_cast<int>(t));
      if (top.count() > 0) {
        // NaN differs in its bits from any number the reference run wrote there, so a skipped
        // element is reported.
        std::fill(top.mutable_cpu_data(), top.mutable_cpu_data() + top.count(),
                  std::numeric_limits<Dtype>::quiet_NaN());
      }
    }
    Outcome outcome = Pass(c, &run, backward);
    if (threads == kThreadCounts.front()) {
      // The first count only supplies the reference; comparisons start with the second.
      reference = std::move(outcome);
      continue;
    }
    const std::string context = c.name + " [" + DtypeName<Dtype>() + ", host, " +
                                std::to_string(threads) + " threads vs " +
                                std::to_string(kThreadCounts.front()) + "]";
    ExpectSameOutcome(context, c, reference, "reference", outcome, "threaded", BitForBit());
  }
}

bool AtKink(const LayerCase& c, const GradientPoint& point) {
  // The kinks list applies to bottoms alone; parameters can be kept out only through
  // skip_gradient. The comparison is strict: with a kink at 0 and the default margin of 0.01, a
  // value of 0.004 is kept out and one of 0.02 is checked.
  if (!point.is_param) {
    for (double kink : c.kinks) {
      if (std::fabs(point.value - kink) < c.kink_margin) return true;
    }
  }
  return c.skip_gradient && c.skip_gradient(point);
}

// Central differences of the objective, in double, against Backward's gradients.
void GradientsInMode(const LayerCase& c, Norix::Mode mode) {
  // The mode stays set on return; CheckGradients restores the caller's.
  Norix::set_mode(mode);
  const std::string context = c.name + " [double, " + ModeName(mode) + ", finite differences]";
  const double step = Tolerance<double>::kGradientStep;
  const double tol = Tolerance<double>::kGradient;
  LayerRun<double> run(c);
  std::vector<std::shared_ptr<Blob<double>>>& params = run.layer().blobs();

  // The analytic gradients, before any evaluation overwrites the diffs.
  run.WriteInputs();
  run.Forward();
  run.Backward(true);
  std::vector<std::vector<double>> bottom_grads;
  // Copied for unchecked bottoms as well, so that b indexes the bottoms and their gradients alike.
  for (size_t b = 0; b < c.bottoms.size(); ++b) bottom_grads.push_back(DiffOf(run.bottom(b)));
  std::vector<std::vector<double>> param_grads;
  for (const auto& blob : params) param_grads.push_back(DiffOf(*blob));

  int checked = 0;
  int candidates = 0;
  // Changes one value by a step each way, evaluates the objective twice and puts the value back,
  // so that later elements are tested at the original point. For an objective of x * x at x = 2
  // with a step of 0.1 this gives (4.41 - 3.61) / 0.2 = 4, the exact slope. The cost is two
  // evaluations per element, which is a reason to keep case shapes small.
  auto numeric_at = [&](const std::function<void(double)>& set, double x) {
    set(x + step);
    const double plus = run.Evaluate();
    set(x - step);
    const double minus = run.Evaluate();
    set(x);
    return (plus - minus) / (2 * step);
  };

  for (size_t b = 0; b < c.bottoms.size(); ++b) {
    if (!c.bottoms[b].check_gradient) continue;
    // A reference to the run's stored inputs: a change made here reaches the blob when Evaluate
    // calls WriteInputs.
    std::vector<double>& input = run.input(b);
    std::vector<double> analytic, numeric;
    for (size_t i = 0; i < input.size(); ++i) {
      ++candidates;
      const GradientPoint point{false, static_cast<int>(b), static_cast<int>(i), input[i]};
      if (AtKink(c, point)) {
        // Kept out: report the analytic value against itself.
        analytic.push_back(bottom_grads[b][i]);
        // Equal entries pass the comparison while keeping later elements at their own index, so
        // the reported positions stay right.
        numeric.push_back(bottom_grads[b][i]);
        continue;
      }
      ++checked;
      analytic.push_back(bottom_grads[b][i]);
      // The second argument is passed by value, so numeric_at keeps the unperturbed number while
      // the lambda changes input[i].
      numeric.push_back(numeric_at([&](double v) { input[i] = v; }, input[i]));
    }
    ExpectAllNear(context, "bottom " + std::to_string(b) + " diff", c.bottoms[b].shape, numeric,
                  "numeric", analytic, "analytic", tol);
  }

  if (c.check_params) {
    for (size_t p = 0; p < params.size(); ++p) {
      Blob<double>& blob = *params[p];
      std::vector<double> analytic, numeric;
      for (int i = 0; i < blob.count(); ++i) {
        ++candidates;
        const double x = blob.cpu_data()[i];
        const GradientPoint point{true, static_cast<int>(p), i, x};
        analytic.push_back(param_grads[p][i]);
        if (AtKink(c, point)) {
          numeric.push_back(param_grads[p][i]);
          continue;
        }
        ++checked;
        // Parameters are changed in the blob itself, since WriteInputs rewrites only the bottoms.
        // The pointer is requested again for each write, because a forward pass lies between two
        // writes.
        numeric.push_back(numeric_at([&](double v) { blob.mutable_cpu_data()[i] = v; }, x));
      }
      ExpectAllNear(context, "param " + std::to_string(p) + " diff", ShapeOf(blob), numeric,
                    "numeric", analytic, "analytic", tol);
    }
  }
  // Having nothing to check, as with only label bottoms and no parameters, is accepted. Having
  // candidates and skipping them all is a failure, since the comparisons above would have passed
  // without testing anything.
  if (candidates > 0 && checked == 0) {
    ADD_FAILURE() << context << ": the kink guard kept all " << candidates
                  << " values out of the gradient check";
  }
}

}  // namespace

std::string ShapeName(const Shape& shape) {
  std::ostringstream out;
  out << shape.num << "x" << shape.channels << "x" << shape.height << "x" << shape.width;
  return out.str();
}

// ---- fills ----

BlobFill BlobFill::Gaussian(uint32_t seed, double mean, double stddev) {
  // A new distribution for each draw carries nothing over from the previous one, so a value
  // depends only on the generator's state. The standard leaves the algorithm open, so another
  // standard library may give other values for the same seed.
  return Custom(
      [mean, stddev](int, std::mt19937& rng) {
        return std::normal_distribution<double>(mean, stddev)(rng);
      },
      seed);
}

BlobFill BlobFill::Uniform(uint32_t seed, double low, double high) {
  return Custom(
      [low, high](int, std::mt19937& rng) {
        return std::uniform_real_distribution<double>(low, high)(rng);
      },
      seed);
}

BlobFill BlobFill::Labels(uint32_t seed, int num_labels) {
  // The distribution below includes both ends, so 3 labels give 0, 1 or 2, and 0 labels would ask
  // for the invalid range from 0 to -1.
  CHECK_GT(num_labels, 0);
  return Custom(
      [num_labels](int, std::mt19937& rng) {
        return static_cast<double>(std::uniform_int_distribution<int>(0, num_labels - 1)(rng));
      },
      seed);
}

BlobFill BlobFill::Custom(std::function<double(int, std::mt19937&)> value, uint32_t seed) {
  BlobFill fill;
  fill.value_ = std::move(value);
  fill.seed_ = seed;
  return fill;
}

BlobFill BlobFill::Values(std::vector<double> values) {
  BlobFill fill;
  // Copies of the fill share this one constant vector, so copying a case does not copy its values.
  fill.values_ = std::make_shared<const std::vector<double>>(std::move(values));
  return fill;
}

std::vector<double> BlobFill::Generate(int count, uint32_t seed_offset) const {
  // Fixed values ignore seed_offset. Used as param_fill, they go unchanged into each parameter
  // blob, which must then all have this count.
  if (values_) {
    CHECK_EQ(static_cast<int>(values_->size()), count)
        << "a Values fill must give exactly one value per element";
    return *values_;
  }
  CHECK(value_) << "an empty BlobFill";
  // The generator starts anew on each call, so the same count and offset give the same values
  // again. Seed and offset are simply added: seed 1 with offset 1 draws the same stream as seed 2
  // with offset 0.
  std::mt19937 rng(seed_ + seed_offset);
  std::vector<double> out(count);
  for (int i = 0; i < count; ++i) out[i] = value_(i, rng);
  return out;
}

// ---- one layer over its bottoms ----

template <typename Dtype>
LayerRun<Dtype>::LayerRun(const LayerCase& c) : case_(c) {
  CHECK(!c.in_place || (!c.bottoms.empty() && c.num_tops >= 1))
      << c.name << ": an in-place case needs a bottom and a top";
  for (const BottomSpec& spec : c.bottoms) {
    const Shape& s = spec.shape;
    // The blobs live on the heap, so the raw pointers in bottom_ and top_ stay valid while owned_
    // grows.
    owned_.emplace_back(new Blob<Dtype>(s.num, s.channels, s.height, s.width));
    bottom_.push_back(owned_.back().get());
    inputs_.push_back(spec.fill.Generate(s.count()));
  }
  for (int t = 0; t < c.num_tops; ++t) {
    if (t == 0 && c.in_place) {
      // Top 0 then shares both data and diff with bottom 0, which is why the inputs are kept
      // separately in inputs_ and can be written again.
      top_.push_back(bottom_[0]);
    } else {
      owned_.emplace_back(new Blob<Dtype>());
      top_.push_back(owned_.back().get());
    }
  }
  layer_.reset(MakeLayer<Dtype>(c.make, c.param));
  CHECK(layer_) << c.name << ": no layer was made";
  // Written before SetUp, so that a layer looking at its bottoms there finds the case's values.
  WriteInputs();
  layer_->SetUp(bottom_, &top_);
  // This has to follow SetUp, which would otherwise set its own values afterwards. The offset i
  // gives each blob a different stream.
  if (c.param_fill) {
    std::vector<std::shared_ptr<Blob<Dtype>>>& blobs = layer_->blobs();
    for (size_t i = 0; i < blobs.size(); ++i) {
      WriteData(c.param_fill->Generate(blobs[i]->count(), static_cast<uint32_t>(i)),
                blobs[i].get());
    }
  }
  // The weights need the tops' counts, which are settled only once SetUp has shaped them. With the
  // default weight_seed, top 0 draws from seed 2701 and top 1 from 2702.
  for (int t = 0; t < c.num_tops; ++t) {
    const int count = top_[t]->count();
    switch (c.objective) {
      case Objective::kWeightedTop:
        weights_.push_back(
            BlobFill::Gaussian(c.weight_seed + static_cast<uint32_t>(t)).Generate(count));
        break;
      case Objective::kSumTop:
        weights_.push_back(std::vector<double>(count, 1.0));
        break;
      case Objective::kLoss:
        weights_.push_back(std::vector<double>(count, 0.0));
        break;
    }
  }
}

template <typename Dtype>
LayerRun<Dtype>::~LayerRun() {}

template <typename Dtype>
void LayerRun<Dtype>::WriteInputs() {
  for (size_t i = 0; i < bottom_.size(); ++i) WriteData(inputs_[i], bottom_[i]);
}

template <typename Dtype>
void LayerRun<Dtype>::Forward() {
  layer_->Forward(bottom_, &top_);
}

template <typename Dtype>
Dtype LayerRun<Dtype>::Backward(bool compute_bottom_diff) {
  // Fresh blobs hold zero diffs, which would hide a gradient added to the old contents instead
  // of replacing them. In place, top 0's weights below replace bottom 0's stale values.
  for (size_t b = 0; b < bottom_.size(); ++b) {
    // An unchecked bottom keeps whatever its diff already holds.
    if (!case_.bottoms[b].check_gradient) continue;
    WriteDiff(BlobFill::Uniform(kStaleSeed + static_cast<uint32_t>(b), 50, 100)
                  .Generate(bottom_[b]->count()),
              bottom_[b]);
  }
  if (case_.check_params) {
    std::vector<std::shared_ptr<Blob<Dtype>>>& blobs = layer_->blobs();
    for (size_t i = 0; i < blobs.size(); ++i) {
      // The added 1000 separates the streams: bottom 0 uses seed 9001 and parameter blob 0 uses
      // 10001.
      WriteDiff(BlobFill::Uniform(kStaleSeed + 1000 + static_cast<uint32_t>(i), 50, 100)
                    .Generate(blobs[i]->count()),
                blobs[i].get());
    }
  }
  // Written on each call, since an in-place Backward replaces the weights of top 0 with bottom 0's
  // gradient.
  for (size_t t = 0; t < top_.size(); ++t) WriteDiff(weights_[t], top_[t]);
  return layer_->Backward(top_, compute_bottom_diff, &bottom_);
}

template <typename Dtype>
double LayerRun<Dtype>::Evaluate() {
  // This both brings in a changed input value and repairs bottom 0 after an earlier in-place
  // Forward.
  WriteInputs();
  Forward();
  if (case_.objective == Objective::kLoss) return Backward(true);
  double sum = 0;
  for (size_t t = 0; t < top_.size(); ++t) {
    if (top_[t]->count() == 0) continue;
    const Dtype* data = top_[t]->cpu_data();
    // The derivative of this sum by a top element is its weight, the same number Backward receives
    // as top diff; that makes the numeric and analytic gradients comparable. Tops of 2 and 3 with
    // weights 0.5 and -1 give 1 - 3 = -2.
    for (int i = 0; i < top_[t]->count(); ++i) sum += weights_[t][i] * data[i];
  }
  return sum;
}

// The members are defined in this source file, so tests that include only the header can link
// against just these two element types.
template class LayerRun<float>;
template class LayerRun<double>;

template <typename Dtype>
std::vector<double> DataOf(const Blob<Dtype>& blob) {
  // An empty blob gives an empty vector without its data pointer being requested.
  if (blob.count() == 0) return {};
  return std::vector<double>(blob.cpu_data(), blob.cpu_data() + blob.count());
}

template <typename Dtype>
std::vector<double> DiffOf(const Blob<Dtype>& blob) {
  if (blob.count() == 0) return {};
  return std::vector<double>(blob.cpu_diff(), blob.cpu_diff() + blob.count());
}

template std::vector<double> DataOf(const Blob<float>& blob);
template std::vector<double> DataOf(const Blob<double>& blob);
template std::vector<double> DiffOf(const Blob<float>& blob);
template std::vector<double> DiffOf(const Blob<double>& blob);

// ---- the checks ----

void CheckDeviceMatchesHost(const LayerCase& c) {
  DeviceMatchesHost<float>(c);
  DeviceMatchesHost<double>(c);
}

void CheckGradients(const LayerCase& c) {
  // Covers both calls below, each of which sets its own mode.
  ModeGuard guard;
  GradientsInMode(c, Norix::CPU);
  GradientsInMode(c, Norix::GPU);
}

void CheckLayer(const LayerCase& c) {
  // Mismatches found here do not end the test, so the gradients are checked as well.
  CheckDeviceMatchesHost(c);
  CheckGradients(c);
}

void CheckSameAtThreadCounts(const LayerCase& c, const int64_t chunks, const int64_t work_per_chunk,
                             const bool backward) {
  for (const int threads : kThreadCounts) {
    ScopedHostThreads fixed(threads);
    // All the team sizes are tested before any layer is built. A failed ASSERT returns from this
    // function, so a case that is too small is reported once and not run.
    ASSERT_EQ(TeamSize(chunks, work_per_chunk), threads)
        << c.name << ": too small for the host team to use " << threads << " threads on " << chunks
        << " chunks of " << work_per_chunk << " elements";
  }
  SameAtThreadCounts<float>(c, backward);
  SameAtThreadCounts<double>(c, backward);
}

}  // namespace testing
}  // namespace norix
