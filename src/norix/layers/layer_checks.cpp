// Set-up checks that several layers share: the sliding-window geometry of the convolution and
// im2col layers, and the stored parameter blobs of the convolution and inner product layers.
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "norix/layer.hpp"
#include "norix/vision_layers.hpp"

namespace norix {

PatchGeometry CheckedPatchGeometry(const LayerParameter& param, const int height, const int width) {
  const std::string& name = param.name();
  PatchGeometry g;
  g.ksize = SizeAsInt(param.kernelsize(), "kernelsize", name);
  g.stride = SizeAsInt(param.stride(), "stride", name);
  g.pad = SettingAsInt(param.pad(), "pad", name);
  // im2col forms the padded sizes in 32 bits.
  const int64_t padded_height = static_cast<int64_t>(height) + 2 * static_cast<int64_t>(g.pad);
  const int64_t padded_width = static_cast<int64_t>(width) + 2 * static_cast<int64_t>(g.pad);
  SizeAsInt(padded_height, "padded height", name);
  SizeAsInt(padded_width, "padded width", name);
  // Division truncating toward zero, as im2col computes it: a kernel wider than the padded input
  // by less than one stride still gives one output position.
  g.height_out = SizeAsInt((padded_height - g.ksize) / g.stride + 1, "output height", name);
  g.width_out = SizeAsInt((padded_width - g.ksize) / g.stride + 1, "output width", name);
  return g;
}

template <typename Dtype>
void CheckStoredBlobs(const std::vector<std::shared_ptr<Blob<Dtype>>>& blobs,
                      const std::vector<StoredBlobShape>& expected, const std::string& layer,
                      const char* kind) {
  std::ostringstream roles;
  for (size_t i = 0; i < expected.size(); ++i) {
    roles << (i == 0 ? "" : " and ") << expected[i].role;
  }
  CHECK_EQ(blobs.size(), expected.size())
      << "Layer " << layer << ": stored parameters hold " << blobs.size() << " blobs, the " << kind
      << " needs " << expected.size() << " (" << roles.str() << ").";
  for (size_t i = 0; i < expected.size(); ++i) {
    const Blob<Dtype>& blob = *blobs[i];
    const StoredBlobShape& e = expected[i];
    CHECK(blob.num() == e.num && blob.channels() == e.channels && blob.height() == e.height &&
          blob.width() == e.width)
        << "Layer " << layer << ": stored " << e.role << " " << e.verb << " shape " << blob.num()
        << " x " << blob.channels() << " x " << blob.height() << " x " << blob.width() << ", the "
        << kind << " needs " << e.num << " x " << e.channels << " x " << e.height << " x "
        << e.width << ".";
  }
}

template void CheckStoredBlobs<float>(const std::vector<std::shared_ptr<Blob<float>>>& blobs,
                                      const std::vector<StoredBlobShape>& expected,
                                      const std::string& layer, const char* kind);
template void CheckStoredBlobs<double>(const std::vector<std::shared_ptr<Blob<double>>>& blobs,
                                       const std::vector<StoredBlobShape>& expected,
                                       const std::string& layer, const char* kind);

}  // namespace norix
