// A layer's device members live in its .cu unit and its host members in its .cpp unit. The .cpp
// instantiates the class (INSTANTIATE_CLASS), which covers only the members defined there; the
// .cu instantiates its two device members with this macro, for both element types.
#pragma once

#include <vector>

#include "norix/blob.hpp"

#define INSTANTIATE_LAYER_GPU_MEMBERS_FOR(classname, Dtype)                            \
  template void classname<Dtype>::Forward_gpu(const std::vector<Blob<Dtype>*>& bottom, \
                                              std::vector<Blob<Dtype>*>* top);         \
  template Dtype classname<Dtype>::Backward_gpu(const std::vector<Blob<Dtype>*>& top,  \
                                                const bool compute_bottom_diff,        \
                                                std::vector<Blob<Dtype>*>* bottom)

#define INSTANTIATE_LAYER_GPU_MEMBERS(classname)       \
  INSTANTIATE_LAYER_GPU_MEMBERS_FOR(classname, float); \
  INSTANTIATE_LAYER_GPU_MEMBERS_FOR(classname, double)
