// Host im2col and col2im, walking whole rows: for one column row (image channel, kernel row,
// kernel column) and one output row, the entries that read inside the image are one input row
// read at the stride (a contiguous run when the stride is 1); the rest are the padding, zeros at
// the two ends of the row, or the whole row when the input row lies in the padding.
//
// Both spread over the library's thread team (util/parallel): im2col over column rows, which
// write disjoint parts of the matrix; col2im over image channels, which write disjoint planes
// while each plane receives its additions in the same order as in the walk of one thread (column
// row, then output row, then output column ascending). So the results are bit-identical to the
// single-threaded walk for any number of threads. Called from inside a team loop (the
// convolution's loop over images), they run on the calling thread.
#include "norix/util/im2col.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "norix/util/parallel.hpp"

// The loops below touch each element once, column and image runs never overlap, and each image
// value receives one addition per loop: vectorizing them keeps every result bit for bit (no
// reduction is reordered). The compiler's default cost model at -O2 would leave them scalar.
// (The library is compiled with -fopenmp-simd, which honours this pragma and nothing else of
// OpenMP.)
#define NORIX_SIMD _Pragma("omp simd")

namespace norix {

namespace {

// The output positions [*begin, *end) whose input index position * stride - pad + offset lies in
// [0, size); the positions before begin and from end on read the padding.
inline void InsideRange(const int size, const int size_out, const int offset, const int pad,
                        const int stride, int* begin, int* end) {
  const int first = pad - offset;  // the first in-image position satisfies pos * stride >= first
  const int last = size - 1 + pad - offset;  // ... and pos * stride <= last
  int b = first <= 0 ? 0 : (first + stride - 1) / stride;
  int e = last < 0 ? 0 : last / stride + 1;
  b = std::min(b, size_out);
  e = std::max(b, std::min(e, size_out));
  *begin = b;
  *end = e;
}

// The geometry of one column row c: its image channel, kernel row and kernel column, and the
// output rows and columns that read inside the image.
struct ColumnRow {
  int c_im, h_offset, w_offset;
  int h_begin, h_end, w_begin, w_end;
  ColumnRow(const int c, const int height, const int width, const int ksize, const int pad,
            const int stride, const int height_col, const int width_col)
      : c_im(c / ksize / ksize), h_offset((c / ksize) % ksize), w_offset(c % ksize) {
    InsideRange(height, height_col, h_offset, pad, stride, &h_begin, &h_end);
    InsideRange(width, width_col, w_offset, pad, stride, &w_begin, &w_end);
  }
  // The image index that output (h, w_begin) reads; h in [h_begin, h_end).
  int Source(const int h, const int height, const int width, const int pad,
             const int stride) const {
    return (c_im * height + h * stride - pad + h_offset) * width + w_begin * stride - pad +
           w_offset;
  }
};

// Writes output rows [h0, h1) of column row c, (h1 - h0) * width_col entries, to dst.
template <typename Dtype>
void Im2colRow(const Dtype* data_im, const int c, const int height, const int width,
               const int ksize, const int pad, const int stride, const int height_col,
               const int width_col, const int h0, const int h1, Dtype* dst) {
  const ColumnRow r(c, height, width, ksize, pad, stride, height_col, width_col);
  // The output rows of [h0, h1) that read inside the image.
  const int h_begin = std::clamp(r.h_begin, h0, h1);
  const int h_end = std::clamp(r.h_end, h_begin, h1);
  const int run = r.w_end - r.w_begin;
  if (run == 0 || h_begin == h_end) {  // every entry of the rows reads the padding
    std::fill(dst, dst + (h1 - h0) * width_col, Dtype(0));
    return;
  }
  std::fill(dst, dst + (h_begin - h0) * width_col, Dtype(0));
  std::fill(dst + (h_end - h0) * width_col, dst + (h1 - h0) * width_col, Dtype(0));
  Dtype* rows = dst + (h_begin - h0) * width_col;
  if (stride == 1 && width_col == width) {
    // Output rows as wide as the image rows ("same" padding): the entries of rows h_begin to
    // h_end - 1 are the image shifted by one constant offset, so they are one contiguous copy
    // from the first entry that reads inside the image to the last. The copy also fills the
    // columns before w_begin and from w_end on with values of the neighbouring image rows; those
    // are put back to the padding's zeros after it, column by column. (A plain loop: memcpy's
    // string moves are several times slower on some processors when source and destination are
    // not aligned alike, as they rarely are here.)
    Dtype* first = rows + r.w_begin;
    const Dtype* src = data_im + r.Source(h_begin, height, width, pad, stride);
    const int length = (h_end - h_begin - 1) * width_col + run;
    NORIX_SIMD
    for (int i = 0; i < length; ++i) first[i] = src[i];
    const int count = h_end - h_begin;
    for (int j = 0; j < r.w_begin; ++j) {
      for (int h = 0; h < count; ++h) rows[h * width_col + j] = Dtype(0);
    }
    for (int j = r.w_end; j < width_col; ++j) {
      for (int h = 0; h < count; ++h) rows[h * width_col + j] = Dtype(0);
    }
    return;
  }
  for (int h = h_begin; h < h_end; ++h) {
    Dtype* out = rows + (h - h_begin) * width_col;
    const Dtype* src = data_im + r.Source(h, height, width, pad, stride);
    // Rows are short (tens of entries): plain loops, not calls to memcpy and memset.
    for (int i = 0; i < r.w_begin; ++i) out[i] = Dtype(0);
    Dtype* inside = out + r.w_begin;
    if (stride == 1) {
      NORIX_SIMD
      for (int i = 0; i < run; ++i) inside[i] = src[i];
    } else {
      NORIX_SIMD
      for (int i = 0; i < run; ++i) inside[i] = src[i * stride];
    }
    for (int i = r.w_end; i < width_col; ++i) out[i] = Dtype(0);
  }
}

// Adds column row c into the image (its padding entries dropped).
template <typename Dtype>
void Col2imRow(const Dtype* data_col, const int c, const int height, const int width,
               const int ksize, const int pad, const int stride, const int height_col,
               const int width_col, Dtype* data_im) {
  const ColumnRow r(c, height, width, ksize, pad, stride, height_col, width_col);
  const Dtype* col = data_col + static_cast<long long>(c) * height_col * width_col;
  const int run = r.w_end - r.w_begin;
  if (run == 0) return;
  for (int h = r.h_begin; h < r.h_end; ++h) {
    const Dtype* src = col + h * width_col + r.w_begin;
    Dtype* dst = data_im + r.Source(h, height, width, pad, stride);
    if (stride == 1) {
      NORIX_SIMD
      for (int i = 0; i < run; ++i) dst[i] += src[i];
    } else {
      NORIX_SIMD
      for (int i = 0; i < run; ++i) dst[i * stride] += src[i];
    }
  }
}

}  // namespace

// data_im: (channels, height, width); data_col: (channels * ksize * ksize, height_col, width_col)
template <typename Dtype>
void im2col_cpu(const Dtype* data_im, const int channels, const int height, const int width,
                const int ksize, const int pad, const int stride, Dtype* data_col) {
  im2col_rows_cpu(data_im, channels, height, width, ksize, pad, stride, 0,
                  Im2colOutputSize(height, ksize, pad, stride), data_col);
}

// data_im: (channels, height, width);
// data_col: (channels * ksize * ksize, row_end - row_begin, width_col)
template <typename Dtype>
void im2col_rows_cpu(const Dtype* data_im, const int channels, const int height, const int width,
                     const int ksize, const int pad, const int stride, const int row_begin,
                     const int row_end, Dtype* data_col) {
  const int height_col = Im2colOutputSize(height, ksize, pad, stride);
  const int width_col = Im2colOutputSize(width, ksize, pad, stride);
  const int channels_col = channels * ksize * ksize;
  const int64_t row_entries = int64_t{row_end - row_begin} * width_col;
  ParallelFor(channels_col, row_entries, [&](const int64_t begin, const int64_t end) {
    for (int c = static_cast<int>(begin); c < end; ++c) {
      Im2colRow(data_im, c, height, width, ksize, pad, stride, height_col, width_col, row_begin,
                row_end, data_col + c * row_entries);
    }
  });
}

// The adjoint of im2col_cpu; the additions into one image value happen in walk order.
// data_col: (channels * ksize * ksize, height_col, width_col); data_im: (channels, height, width)
template <typename Dtype>
void col2im_cpu(const Dtype* data_col, const int channels, const int height, const int width,
                const int ksize, const int pad, const int stride, Dtype* data_im) {
  const int height_col = Im2colOutputSize(height, ksize, pad, stride);
  const int width_col = Im2colOutputSize(width, ksize, pad, stride);
  const int rows_per_channel = ksize * ksize;
  ParallelFor(channels, int64_t{rows_per_channel} * height_col * width_col,
              [&](const int64_t begin, const int64_t end) {
                for (int c_im = static_cast<int>(begin); c_im < end; ++c_im) {
                  Dtype* plane = data_im + static_cast<long long>(c_im) * height * width;
                  std::memset(plane, 0, sizeof(Dtype) * height * width);
                  for (int c = c_im * rows_per_channel; c < (c_im + 1) * rows_per_channel; ++c) {
                    Col2imRow(data_col, c, height, width, ksize, pad, stride, height_col, width_col,
                              data_im);
                  }
                }
              });
}

template void im2col_cpu<float>(const float* data_im, const int channels, const int height,
                                const int width, const int ksize, const int pad, const int stride,
                                float* data_col);
template void im2col_cpu<double>(const double* data_im, const int channels, const int height,
                                 const int width, const int ksize, const int pad, const int stride,
                                 double* data_col);
template void im2col_rows_cpu<float>(const float* data_im, const int channels, const int height,
                                     const int width, const int ksize, const int pad,
                                     const int stride, const int row_begin, const int row_end,
                                     float* data_col);
template void im2col_rows_cpu<double>(const double* data_im, const int channels, const int height,
                                      const int width, const int ksize, const int pad,
                                      const int stride, const int row_begin, const int row_end,
                                      double* data_col);
template void col2im_cpu<float>(const float* data_col, const int channels, const int height,
                                const int width, const int ksize, const int pad, const int stride,
                                float* data_im);
template void col2im_cpu<double>(const double* data_col, const int channels, const int height,
                                 const int width, const int ksize, const int pad, const int stride,
                                 double* data_im);

}  // namespace norix
