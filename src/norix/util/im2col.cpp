// Host im2col and col2im, walking whole rows: for one column row (image channel, kernel row,
// kernel column) and one output row, the entries that read inside the image are one input row
// read at the stride (a contiguous run when the stride is 1); the rest are the padding, zeros at
// the two ends of the row, or the whole row when the input row lies in the padding. im2col of a
// range of output rows (im2col_rows_cpu) is the same walk over those rows alone.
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
#include "norix/util/simd.hpp"

// The loops below touch each element once, column and image runs never overlap, and each image
// value receives one addition per loop: vectorizing them (NORIX_SIMD) keeps every result bit for
// bit (no reduction is reordered).

namespace norix {

namespace {

// The geometry of one unrolling.
struct Unrolling {
  int height, width, ksize, pad, stride, height_col, width_col;
  IntDivider by_stride;
  Unrolling(const int height_, const int width_, const int ksize_, const int pad_,
            const int stride_)
      : height(height_),
        width(width_),
        ksize(ksize_),
        pad(pad_),
        stride(stride_),
        height_col(Im2colOutputSize(height_, ksize_, pad_, stride_)),
        width_col(Im2colOutputSize(width_, ksize_, pad_, stride_)),
        by_stride(stride_) {}
};

// Column row c, stepped through the rows in order: its image channel c / ksize / ksize, kernel
// row (c / ksize) % ksize and kernel column c % ksize, and the output rows [h_begin, h_end) and
// columns [w_begin, w_end) that read inside the image. The rows depend on the kernel row alone
// and the columns on the kernel column alone, so a step finds again only what changed (a walk
// over a few output rows at a time would otherwise spend more on divisions than on the copy).
struct ColumnRow {
  const Unrolling& u;
  int c_im, kh, kw;
  int h_begin, h_end, w_begin, w_end;
  ColumnRow(const Unrolling& unrolling, const int c)
      : u(unrolling), c_im(c / u.ksize / u.ksize), kh((c / u.ksize) % u.ksize), kw(c % u.ksize) {
    Rows();
    Columns();
  }
  void Next() {
    if (++kw == u.ksize) {
      kw = 0;
      if (++kh == u.ksize) {
        kh = 0;
        ++c_im;
      }
      Rows();
    }
    Columns();
  }
  void Rows() {
    Im2colInsideRange(u.height, u.height_col, kh, u.pad, u.by_stride, &h_begin, &h_end);
  }
  void Columns() {
    Im2colInsideRange(u.width, u.width_col, kw, u.pad, u.by_stride, &w_begin, &w_end);
  }
  // The image index that output (h, w_begin) reads; h in [h_begin, h_end).
  int64_t Source(const int h) const {
    return (int64_t{c_im} * u.height + h * u.stride - u.pad + kh) * u.width + w_begin * u.stride -
           u.pad + kw;
  }
};

// Writes output rows [h0, h1) of column row r, (h1 - h0) * width_col entries, to dst.
template <typename Dtype>
void Im2colRow(const Dtype* data_im, const ColumnRow& r, const int h0, const int h1, Dtype* dst) {
  const Unrolling& u = r.u;
  const int width_col = u.width_col;
  const int w_begin = r.w_begin;
  const int w_end = r.w_end;
  // The output rows of [h0, h1) that read inside the image.
  const int h_begin = std::clamp(r.h_begin, h0, h1);
  const int h_end = std::clamp(r.h_end, h_begin, h1);
  const int run = w_end - w_begin;
  if (run == 0 || h_begin == h_end) {  // every entry of the rows reads the padding
    std::fill(dst, dst + (h1 - h0) * width_col, Dtype(0));
    return;
  }
  std::fill(dst, dst + (h_begin - h0) * width_col, Dtype(0));
  std::fill(dst + (h_end - h0) * width_col, dst + (h1 - h0) * width_col, Dtype(0));
  Dtype* rows = dst + (h_begin - h0) * width_col;
  if (u.stride == 1 && width_col == u.width) {
    // Output rows as wide as the image rows ("same" padding): the entries of rows h_begin to
    // h_end - 1 are the image shifted by one constant offset, so they are one contiguous copy
    // from the first entry that reads inside the image to the last. The copy also fills the
    // columns before w_begin and from w_end on with values of the neighbouring image rows; those
    // are put back to the padding's zeros after it, column by column. (A plain loop: memcpy's
    // string moves are several times slower on some processors when source and destination are
    // not aligned alike, as they rarely are here.)
    Dtype* first = rows + w_begin;
    const Dtype* src = data_im + r.Source(h_begin);
    const int length = (h_end - h_begin - 1) * width_col + run;
    NORIX_SIMD
    for (int i = 0; i < length; ++i) first[i] = src[i];
    const int count = h_end - h_begin;
    for (int j = 0; j < w_begin; ++j) {
      for (int h = 0; h < count; ++h) rows[h * width_col + j] = Dtype(0);
    }
    for (int j = w_end; j < width_col; ++j) {
      for (int h = 0; h < count; ++h) rows[h * width_col + j] = Dtype(0);
    }
    return;
  }
  const int stride = u.stride;
  const int64_t image_row = int64_t{stride} * u.width;  // the image rows one output row steps
  const Dtype* src = data_im + r.Source(h_begin);
  Dtype* out = rows;
  for (int h = h_begin; h < h_end; ++h, src += image_row, out += width_col) {
    // Rows are short (tens of entries): plain loops, not calls to memcpy and memset.
    for (int i = 0; i < w_begin; ++i) out[i] = Dtype(0);
    Dtype* inside = out + w_begin;
    if (stride == 1) {
      NORIX_SIMD
      for (int i = 0; i < run; ++i) inside[i] = src[i];
    } else {
      NORIX_SIMD
      for (int i = 0; i < run; ++i) inside[i] = src[i * stride];
    }
    for (int i = w_end; i < width_col; ++i) out[i] = Dtype(0);
  }
}

// Adds column row r, height_col * width_col entries at col, into the image (the entries that read
// the padding dropped).
template <typename Dtype>
void Col2imRow(const Dtype* col, const ColumnRow& r, Dtype* data_im) {
  const int run = r.w_end - r.w_begin;
  if (run == 0 || r.h_begin == r.h_end) return;
  const int width_col = r.u.width_col;
  const int stride = r.u.stride;
  const int64_t image_row = int64_t{stride} * r.u.width;  // the image rows one output row steps
  const Dtype* src = col + r.h_begin * width_col + r.w_begin;
  Dtype* dst = data_im + r.Source(r.h_begin);
  for (int h = r.h_begin; h < r.h_end; ++h, src += width_col, dst += image_row) {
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
  const Unrolling u(height, width, ksize, pad, stride);
  const int channels_col = channels * ksize * ksize;
  const int64_t row_entries = int64_t{row_end - row_begin} * u.width_col;
  ParallelFor(channels_col, row_entries, [&](const int64_t begin, const int64_t end) {
    ColumnRow r(u, static_cast<int>(begin));
    for (int c = static_cast<int>(begin); c < end; ++c, r.Next()) {
      Im2colRow(data_im, r, row_begin, row_end, data_col + c * row_entries);
    }
  });
}

// The adjoint of im2col_cpu; the additions into one image value happen in walk order.
// data_col: (channels * ksize * ksize, height_col, width_col); data_im: (channels, height, width)
template <typename Dtype>
void col2im_cpu(const Dtype* data_col, const int channels, const int height, const int width,
                const int ksize, const int pad, const int stride, Dtype* data_im) {
  const Unrolling u(height, width, ksize, pad, stride);
  const int rows_per_channel = ksize * ksize;
  const int64_t row_entries = int64_t{u.height_col} * u.width_col;
  const int64_t plane = int64_t{height} * width;
  ParallelFor(channels, rows_per_channel * row_entries,
              [&](const int64_t begin, const int64_t end) {
                for (int c_im = static_cast<int>(begin); c_im < end; ++c_im) {
                  std::memset(data_im + c_im * plane, 0, sizeof(Dtype) * plane);
                  const int first = c_im * rows_per_channel;
                  ColumnRow r(u, first);
                  for (int c = first; c < first + rows_per_channel; ++c, r.Next()) {
                    Col2imRow(data_col + c * row_entries, r, data_im);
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
