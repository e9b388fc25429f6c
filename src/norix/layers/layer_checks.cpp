// Set-up checks that several layers share: the naming of the layer in its blob count checks, the
// sliding-window geometry of the convolution and im2col layers, and the stored and filled
// parameter blobs of the convolution and inner product layers.
#include <climits>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "norix/filler.hpp"
#include "norix/layer.hpp"
#include "norix/vision_layers.hpp"

namespace norix {

namespace {

// The two ways of meeting a size that does not fit: SetUp refuses it with a message, a caller
// that only asks whether SetUp would accept learns false.
struct RefuseMisfit {
  // Held by reference, so the string must outlive the object; CheckedPatchGeometry builds one for
  // a single call.
  const std::string& layer;
  // SizeAsInt is called for its check alone and its result dropped. The constant true gives both
  // policies one signature, so the early returns in PatchGeometryOf are taken only with
  // ReportMisfit.
  bool Size(const int64_t value, const char* what, const int64_t minimum = 1) const {
    SizeAsInt(value, what, layer, minimum);
    return true;
  }
  bool Setting(const uint32_t value, const char* what) const {
    SettingAsInt(value, what, layer);
    return true;
  }
  // Reached only when the output size came out as at least 1. With height 3, pad 1, kernelsize 7
  // and stride 3 the padded height is 5, the output height is -2 / 3 + 1 = 1, and the message
  // reports 2 rows past the input.
  bool Window(const int64_t padded, const int size, const PatchGeometry& g, const char* dimension,
              const char* line) const {
    CHECK(padded >= g.ksize) << "Layer " << layer << ": kernelsize = " << g.ksize
                             << " is larger than the padded " << dimension << " " << padded
                             << " (input " << dimension << " " << size << " + 2 x pad " << g.pad
                             << "): the window along the " << dimension << " would reach "
                             << g.ksize - padded << " " << line
                             << (g.ksize - padded == 1 ? "" : "s")
                             << " past it. Every window must lie within the padded input.";
    return true;
  }
};
struct ReportMisfit {
  // The comparison is made in 64 bits, before the caller narrows the value to int.
  bool Size(const int64_t value, const char* /*what*/, const int64_t minimum = 1) const {
    return value >= minimum && value <= INT_MAX;
  }
  // Zero passes here, unlike in Size, because a layer may have no padding.
  bool Setting(const uint32_t value, const char* /*what*/) const {
    return value <= static_cast<uint32_t>(INT_MAX);
  }
  bool Window(const int64_t padded, const int /*size*/, const PatchGeometry& g,
              const char* /*dimension*/, const char* /*line*/) const {
    return padded >= g.ksize;
  }
};

// One sequence of checks serves both policies, so asking whether a geometry fits cannot drift from
// what SetUp accepts. On false, g may be only partly written.
template <typename Misfit>
bool PatchGeometryOf(const LayerParameter& param, const int height, const int width,
                     const Misfit& misfit, PatchGeometry* g) {
  // The default minimum of 1 keeps stride from being zero in the divisions below. These checks
  // also come before the casts, which would otherwise change values above INT_MAX.
  if (!misfit.Size(param.kernelsize(), "kernelsize") || !misfit.Size(param.stride(), "stride") ||
      !misfit.Setting(param.pad(), "pad")) {
    return false;
  }
  g->ksize = static_cast<int>(param.kernelsize());
  g->stride = static_cast<int>(param.stride());
  g->pad = static_cast<int>(param.pad());
  // im2col forms the padded sizes in 32 bits.
  const int64_t padded_height = static_cast<int64_t>(height) + 2 * static_cast<int64_t>(g->pad);
  const int64_t padded_width = static_cast<int64_t>(width) + 2 * static_cast<int64_t>(g->pad);
  // An empty input without padding is refused here too, since a padded size of 0 is below the
  // minimum of 1.
  if (!misfit.Size(padded_height, "padded height") || !misfit.Size(padded_width, "padded width")) {
    return false;
  }
  // Division truncating toward zero, as im2col computes it: a kernel wider than the padded input
  // by less than one stride would still give one output position, whose window reads past the
  // input; the window check refuses it, after the output sizes have refused wider kernels.
  const int64_t height_out = (padded_height - g->ksize) / g->stride + 1;
  // For width 5, pad 1, kernelsize 3 and stride 2 this is (7 - 3) / 2 + 1 = 3. Kernelsize 8 gives
  // -1 / 2 + 1 = 1, which only the window check catches; kernelsize 9 gives 0, which the size
  // check refuses.
  const int64_t width_out = (padded_width - g->ksize) / g->stride + 1;
  if (!misfit.Size(height_out, "output height") || !misfit.Size(width_out, "output width") ||
      !misfit.Window(padded_height, height, *g, "height", "row") ||
      !misfit.Window(padded_width, width, *g, "width", "column")) {
    return false;
  }
  g->height_out = static_cast<int>(height_out);
  g->width_out = static_cast<int>(width_out);
  return true;
}

}  // namespace

// A null fits selects the policy that stops with a message. Otherwise the verdict goes to *fits,
// and the caller must read it before using the geometry, which is incomplete after a misfit.
PatchGeometry CheckedPatchGeometry(const LayerParameter& param, const int height, const int width,
                                   bool* fits) {
  PatchGeometry g{};
  if (fits != nullptr) {
    *fits = PatchGeometryOf(param, height, width, ReportMisfit{}, &g);
  } else {
    PatchGeometryOf(param, height, width, RefuseMisfit{param.name()}, &g);
  }
  return g;
}

// The text starts with a space because callers append it to a finished sentence. Only a count of 1
// leaves side in the singular, so 0 reads as "0 bottoms".
std::string BlobCountDetail(const LayerParameter& param, const char* side, const size_t count) {
  std::ostringstream detail;
  detail << " Layer " << param.name() << " (" << param.type() << ") has " << count << " " << side
         << (count == 1 ? "" : "s") << ".";
  return detail.str();
}

// Blobs are matched to expected by position, so both lists must use the same order.
template <typename Dtype>
void CheckStoredBlobs(const std::vector<std::shared_ptr<Blob<Dtype>>>& blobs,
                      const std::vector<StoredBlobShape>& expected, const std::string& layer,
                      const char* kind) {
  std::ostringstream roles;
  for (size_t i = 0; i < expected.size(); ++i) {
    roles << (i == 0 ? "" : " and ") << expected[i].role;
  }
  // This must precede the loop below, which indexes blobs up to the size of expected and would run
  // past the end of a shorter list.
  CHECK_EQ(blobs.size(), expected.size())
      << "Layer " << layer << ": stored parameters hold " << blobs.size() << " blobs, the " << kind
      << " needs " << expected.size() << " (" << roles.str() << ").";
  for (size_t i = 0; i < expected.size(); ++i) {
    const Blob<Dtype>& blob = *blobs[i];
    const StoredBlobShape& e = expected[i];
    // Each dimension is compared, not the element count: 1 x 1 x 2 x 6 and 1 x 1 x 3 x 4 both hold
    // 12 values but lay them out differently.
    CHECK(blob.num() == e.num && blob.channels() == e.channels && blob.height() == e.height &&
          blob.width() == e.width)
        << "Layer " << layer << ": stored " << e.role << " " << e.verb << " shape " << blob.num()
        << " x " << blob.channels() << " x " << blob.height() << " x " << blob.width() << ", the "
        << kind << " needs " << e.num << " x " << e.channels << " x " << e.height << " x "
        << e.width << ".";
  }
}

// Only the settings that the chosen type draws on are checked, so a bad std does not stop a
// constant filler. A type not named here goes to GetFiller unchecked.
template <typename Dtype>
void FillParameter(const FillerParameter& filler, const char* field, const std::string& layer,
                   Blob<Dtype>* blob) {
  const std::string prefix = std::string(field) + ".";
  // The joined name is a temporary that lives until the call returns, long enough for the c_str
  // pointer passed in.
  const auto finite = [&](const float value, const char* name) {
    return FiniteSetting(value, (prefix + name).c_str(), layer);
  };
  const std::string& type = filler.type();
  if (type == "constant") {
    finite(filler.value(), "value");
  } else if (type == "gaussian") {
    finite(filler.mean(), "mean");
    const float std = finite(filler.std(), "std");
    CHECK_GT(std, 0) << "Layer " << layer << ": " << prefix << "std = " << std
                     << " must be greater than 0: the gaussian filler draws with that standard "
                        "deviation.";
  } else if (type == "uniform") {
    const float min = finite(filler.min(), "min");
    const float max = finite(filler.max(), "max");
    // Equal bounds are refused as well, because [min, max) would then be empty.
    CHECK_LT(min, max) << "Layer " << layer << ": " << prefix << "min = " << min
                       << " must be below " << prefix << "max = " << max
                       << ": the uniform filler draws from [min, max).";
  }
  std::unique_ptr<Filler<Dtype>> filler_object(
      GetFiller<Dtype>(filler, std::string(field) + " of layer " + layer));
  filler_object->Fill(blob);
}

// The template bodies are in this source file, so other files link against these instantiations; a
// further element type would need its own lines here.
template void FillParameter<float>(const FillerParameter& filler, const char* field,
                                   const std::string& layer, Blob<float>* blob);
template void FillParameter<double>(const FillerParameter& filler, const char* field,
                                    const std::string& layer, Blob<double>* blob);

template void CheckStoredBlobs<float>(const std::vector<std::shared_ptr<Blob<float>>>& blobs,
                                      const std::vector<StoredBlobShape>& expected,
                                      const std::string& layer, const char* kind);
template void CheckStoredBlobs<double>(const std::vector<std::shared_ptr<Blob<double>>>& blobs,
                                       const std::vector<StoredBlobShape>& expected,
                                       const std::string& layer, const char* kind);

}  // namespace norix
