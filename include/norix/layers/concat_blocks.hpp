// The walk shared by the concat layer's four passes (host and device, forward and backward), so
// that which values of a bottom land where in the top is stated once.
#pragma once

#include <cstddef>
#include <vector>

#include "norix/blob.hpp"
#include "norix/common.hpp"

namespace norix {

// Calls block(i, bottom_offset, top_offset, length) for every contiguous run of bottom i's values
// and the place it takes in the joined top, in bottom order: along num (concat_dim 0) one run per
// bottom, along channels (concat_dim 1) one run per bottom and item. Bottoms without values
// yield no run, so a pass touches only the buffers of the bottoms that hold values.
template <typename Dtype, typename Block>
void ForEachConcatBlock(const int concat_dim, const std::vector<Blob<Dtype>*>& bottom,
                        const Blob<Dtype>& top, Block&& block) {
  if (concat_dim == 0) {
    int offset_num = 0;
    for (size_t i = 0; i < bottom.size(); ++i) {
      if (bottom[i]->count() > 0) {
        block(i, 0, top.offset(offset_num), bottom[i]->count());
      }
      offset_num += bottom[i]->num();
    }
  } else if (concat_dim == 1) {
    int offset_channel = 0;
    for (size_t i = 0; i < bottom.size(); ++i) {
      const int length = bottom[i]->channels() * bottom[i]->height() * bottom[i]->width();
      if (bottom[i]->count() > 0) {
        for (int n = 0; n < top.num(); ++n) {
          block(i, bottom[i]->offset(n), top.offset(n, offset_channel), length);
        }
      }
      offset_channel += bottom[i]->channels();
    }
  } else {
    LOG(FATAL) << "concat_dim along dim" << concat_dim << " not implemented yet";
  }
}

}  // namespace norix
