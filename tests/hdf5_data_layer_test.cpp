// "hdf5_data": rows of the HDF5 files of a list, batchsize per pass, rolling over to the next
// file and back to the first.
#include <hdf5.h>
#include <hdf5_hl.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "norix/data_layers.hpp"
#include "norix/layer.hpp"
#include "support/data_fixtures.hpp"
#include "support/norix_test.hpp"

namespace norix {
namespace {

using ::norix::testing::InputRun;
using ::norix::testing::LogLines;
using ::norix::testing::TempDir;
using ::norix::testing::WriteText;

// An HDF5 file with "data" of the given dimensions (rows first) holding first + index, and
// "label" of rows (or rows x label_width) holding 1000 + first + row.
void WriteHdf5(const std::string& path, const std::vector<hsize_t>& data_dims, float first,
               int label_width = 0, bool as_double = false) {
  // H5F_ACC_TRUNC replaces an existing file of the same name, so a path can be written twice
  // within one test.
  const hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
  CHECK_GE(file, 0) << path;
  // The product of all dimensions, rows included. One zero dimension makes it 0, as {5, 0, 2, 2}
  // does: the dataset is still created with its dimensions but holds no values.
  size_t count = 1;
  for (hsize_t d : data_dims) count *= d;
  std::vector<double> data(count);
  // Values count on across rows, so a row is recognised by its first value: with dimensions {3, 6}
  // and first 100, row 2 starts at 100 + 2 * 6 = 112.
  for (size_t i = 0; i < count; ++i) data[i] = first + i;
  const hsize_t rows = data_dims[0];
  std::vector<hsize_t> label_dims = {rows};
  // Width 0 leaves the label with one dimension, while width 1 makes it rows x 1: the same values
  // under a different rank. A label whose rows hold no values therefore cannot be asked for here.
  if (label_width) label_dims.push_back(label_width);
  std::vector<double> label(rows * (label_width ? label_width : 1));
  // The index runs over label values, not rows. They coincide only for one value per row; with
  // width 2 and first 0, row 2 holds 1004 and 1005.
  for (size_t i = 0; i < label.size(); ++i) label[i] = 1000 + first + i;
  if (as_double) {
    CHECK_GE(H5LTmake_dataset_double(file, "data", data_dims.size(), data_dims.data(), data.data()),
             0);
  } else {
    std::vector<float> f(data.begin(), data.end());
    CHECK_GE(H5LTmake_dataset_float(file, "data", data_dims.size(), data_dims.data(), f.data()), 0);
  }
  // Labels are stored as float even when as_double is set, so such a file mixes both element
  // types.
  std::vector<float> fl(label.begin(), label.end());
  CHECK_GE(H5LTmake_dataset_float(file, "label", label_dims.size(), label_dims.data(), fl.data()),
           0);
  // The file has to be closed before a layer opens it, and a failed close stops the test here
  // rather than as a puzzling read error later.
  CHECK_GE(H5Fclose(file), 0);
}

// The name "rows" matters: the expected refusal messages contain "Layer rows" or "(layer rows)".
LayerParameter Hdf5Param(const std::string& source, int batchsize) {
  LayerParameter param;
  param.set_name("rows");
  param.set_type("hdf5_data");
  param.set_source(source);
  param.set_batchsize(batchsize);
  return param;
}

template <typename TypeParam>
class HDF5DataLayerTest : public ::norix::testing::MultiDeviceTest<TypeParam> {
 protected:
  // A fixture object is built for each test and type, so files called a.h5 or list in one test
  // never meet those of another. The tests reach it through this-> because the base class depends
  // on the template parameter.
  TempDir dir_;
};
TYPED_TEST_SUITE(HDF5DataLayerTest, ::norix::testing::TestDtypesAndDevices);

TYPED_TEST(HDF5DataLayerTest, OneFileWrapsWithoutReadingItAgain) {
  typedef typename TypeParam::Dtype Dtype;
  WriteHdf5(this->dir_.File("a.h5"), {10, 2}, 0);  // row r holds 2r, 2r + 1
  WriteText(this->dir_.File("list"), this->dir_.File("a.h5") + "\n");
  // Declared ahead of the run because constructing the run already sets the layer up and loads the
  // first file, and those log lines are checked below.
  LogLines log;
  InputRun<Dtype> run(Hdf5Param(this->dir_.File("list"), 4));
  EXPECT_EQ(run.data.channels(), 2);
  EXPECT_EQ(run.label.channels(), 1);
  // Ten rows in passes of four: the third pass has only rows 8 and 9 left (first values 16 and 18)
  // and fills up with rows 0 and 1 (0 and 2).
  const std::vector<std::vector<int>> expected = {{0, 2, 4, 6}, {8, 10, 12, 14}, {16, 18, 0, 2}};
  for (const auto& rows : expected) {
    run.Forward();
    EXPECT_EQ(run.FirstValues(), rows);
  }
  EXPECT_EQ(run.label.cpu_data()[1], Dtype(1009));  // row 9's label
  // One load although the rows wrapped: with a single file the rows in memory are used again, and
  // the line about looping to the first file is not logged either.
  EXPECT_EQ(log.Count("I Loading HDF5 file" + this->dir_.File("a.h5")), 1);
  EXPECT_FALSE(log.Has("I looping around to first file"));
  EXPECT_TRUE(log.Has("I Number of files: 1"));
  EXPECT_TRUE(log.Has("I Successully loaded 10 rows"));
  EXPECT_TRUE(log.Has("I output data size: 4,2,1,1"));
}

TYPED_TEST(HDF5DataLayerTest, RollsOverAcrossFilesWithItsLogLine) {
  typedef typename TypeParam::Dtype Dtype;
  WriteHdf5(this->dir_.File("a.h5"), {3, 1}, 0);    // rows 0, 1, 2
  WriteHdf5(this->dir_.File("b.h5"), {3, 1}, 100);  // rows 100, 101, 102
  // Names separated by blanks on one line.
  WriteText(this->dir_.File("list"), this->dir_.File("a.h5") + "  \t" + this->dir_.File("b.h5"));
  LogLines log;
  InputRun<Dtype> run(Hdf5Param(this->dir_.File("list"), 4));
  run.Forward();
  // The first pass uses up the three rows of a.h5 and takes its fourth item from b.h5, so the
  // change of file happens in the middle of a batch.
  EXPECT_EQ(run.FirstValues(), (std::vector<int>{0, 1, 2, 100}));
  EXPECT_FALSE(log.Has("I looping around to first file"));
  run.Forward();
  // Rows 1 and 2 of b.h5 finish the list, then the pass goes on with rows 0 and 1 of a.h5. This is
  // the first return to the start, hence exactly one looping line.
  EXPECT_EQ(run.FirstValues(), (std::vector<int>{101, 102, 0, 1}));
  // Labels must roll over together with the data: row 1 of b.h5 has label 1000 + 100 + 1.
  EXPECT_EQ(run.label.cpu_data()[0], Dtype(1101));
  EXPECT_EQ(log.Count("I looping around to first file"), 1);
  // Once at set-up and once on the way back: with several files, returning to one means reading it
  // again.
  EXPECT_EQ(log.Count("I Loading HDF5 file" + this->dir_.File("a.h5")), 2);
}

TYPED_TEST(HDF5DataLayerTest, FourDimensionalRowsInStoredOrder) {
  typedef typename TypeParam::Dtype Dtype;
  WriteHdf5(this->dir_.File("a.h5"), {5, 3, 8, 6}, 0, 2, /*as_double=*/true);
  WriteText(this->dir_.File("list"), this->dir_.File("a.h5"));
  InputRun<Dtype> run(Hdf5Param(this->dir_.File("list"), 2));
  EXPECT_EQ(run.data.num(), 2);
  EXPECT_EQ(run.data.channels(), 3);
  EXPECT_EQ(run.data.height(), 8);
  EXPECT_EQ(run.data.width(), 6);
  EXPECT_EQ(run.label.channels(), 2);
  run.Forward();
  run.Forward();
  // A row holds 3 * 8 * 6 = 144 values. The second pass of two starts at row 2, whose first value
  // is 2 * 144 = 288, and the values must follow in stored order.
  for (int j = 0; j < 2 * 144; ++j) EXPECT_EQ(run.data.cpu_data()[j], Dtype(2 * 144 + j));
  EXPECT_EQ(::norix::testing::BlobData(run.label), (std::vector<Dtype>{1004, 1005, 1006, 1007}));
}

// Rows are copied as the first file's number of values; a later file may hold them in other
// dimensions (here 2 x 3 after 6, and a label of rows x 1 after one of rows).
TYPED_TEST(HDF5DataLayerTest, LaterFilesHoldTheFirstFilesValuesPerRowInAnyDimensions) {
  typedef typename TypeParam::Dtype Dtype;
  WriteHdf5(this->dir_.File("a.h5"), {3, 6}, 0);
  // Label width 1 gives this label two dimensions where that of a.h5 has one.
  WriteHdf5(this->dir_.File("b.h5"), {3, 2, 3}, 100, 1);
  WriteText(this->dir_.File("list"), this->dir_.File("a.h5") + "\n" + this->dir_.File("b.h5"));
  InputRun<Dtype> run(Hdf5Param(this->dir_.File("list"), 4));
  // The top takes its shape from the first file, 6 x 1 x 1 per row, and keeps it when the 2 x 3
  // rows of b.h5 are copied in.
  EXPECT_EQ(run.data.channels(), 6);
  EXPECT_EQ(run.data.height(), 1);
  run.Forward();
  run.Forward();
  // The second pass: rows 1 and 2 of b.h5, then rows 0 and 1 of a.h5.
  std::vector<Dtype> expected;
  for (const int first : {106, 112, 0, 6}) {
    for (int j = 0; j < 6; ++j) expected.push_back(Dtype(first + j));
  }
  EXPECT_EQ(::norix::testing::BlobData(run.data), expected);
  EXPECT_EQ(::norix::testing::BlobData(run.label), (std::vector<Dtype>{1101, 1102, 1000, 1001}));
}

TEST(HDF5DataLayerShapeTest, BatchsizeZeroCopiesNothing) {
  TempDir dir;
  WriteHdf5(dir.File("a.h5"), {3, 2, 2}, 0);
  WriteText(dir.File("list"), dir.File("a.h5"));
  // The shape per row still comes from the file; only num is 0, and a pass over such a batch must
  // return normally.
  InputRun<float> run(Hdf5Param(dir.File("list"), 0));
  EXPECT_EQ(run.data.num(), 0);
  EXPECT_EQ(run.data.channels(), 2);
  EXPECT_EQ(run.data.height(), 2);
  run.Forward();
  EXPECT_EQ(run.data.count(), 0);
}

// ---- refusals ----

TEST(HDF5DataLayerDeathTest, ListsAndFiles) {
  TempDir dir;
  WriteHdf5(dir.File("a.h5"), {3, 2}, 0);
  WriteHdf5(dir.File("wide.h5"), {3, 3}, 0);
  // Two label values per row, against one in a.h5, while the data rows agree: only the label size
  // can be refused.
  WriteHdf5(dir.File("labels2.h5"), {3, 2}, 0, 2);
  WriteHdf5(dir.File("empty.h5"), {0, 2}, 0);
  WriteHdf5(dir.File("zero.h5"), {5, 0, 2, 2}, 0);
  WriteHdf5(dir.File("zero_labels.h5"), {5, 2}, 0);
  {
    // Labels of 5 rows of no values each.
    const hid_t file = H5Fopen(dir.File("zero_labels.h5").c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
    // WriteHdf5 reads width 0 as a one-dimensional label, so the 5 x 0 label is made by deleting
    // the one it wrote and creating another under the same name.
    H5Ldelete(file, "label", H5P_DEFAULT);
    const hsize_t dims[2] = {5, 0};
    H5LTmake_dataset_float(file, "label", 2, dims, nullptr);
    H5Fclose(file);
  }
  WriteText(dir.File("zero_sized_rows"), dir.File("zero.h5"));
  WriteText(dir.File("zero_sized_labels"), dir.File("zero_labels.h5"));
  // The explicit length 5 keeps the NUL and what follows it; built from the literal alone, the
  // string would end after "b".
  WriteText(dir.File("nul"), dir.File("a.h5") + "\n" + std::string("b\0.h5", 5));
  WriteText(dir.File("long_name"), std::string(4096, 'n') + ".h5");
  WriteText(dir.File("empty_list"), " \n\t");
  WriteText(dir.File("missing_first"), dir.File("nope.h5"));
  WriteText(dir.File("missing_later"), dir.File("a.h5") + " " + dir.File("nope.h5"));
  WriteText(dir.File("wide_later"), dir.File("a.h5") + " " + dir.File("wide.h5"));
  WriteText(dir.File("labels_later"), dir.File("a.h5") + " " + dir.File("labels2.h5"));
  WriteText(dir.File("no_rows"), dir.File("empty.h5"));
  struct Case {
    std::string list;
    // Faults in a later file need a batchsize of 4: a.h5 has 3 rows, so the fourth item of the
    // first pass makes the layer load the second file. With 2 that pass would stay within a.h5.
    int batchsize;
    std::string message;
  };
  // The list "absent" is deliberately never written. "missing_first" appears twice to look for two
  // different pieces of text in the same failure.
  const std::vector<Case> cases = {
      {"absent", 2, "Layer rows: cannot open the HDF5 file list "},
      {"empty_list", 2, "/empty_list names no files."},
      {"missing_first", 2, "/nope.h5 (layer rows)"},
      {"missing_later", 4, "/nope.h5 (layer rows)"},
      {"wide_later", 4,
       "Layer rows: the HDF5 file " + dir.File("wide.h5") +
           " holds 3 values per data row and 1 per label row; every file must hold the first "
           "file's 2 and 1."},
      {"labels_later", 4,
       "Layer rows: the HDF5 file " + dir.File("labels2.h5") +
           " holds 2 values per data row and 2 per label row; every file must hold the first "
           "file's 2 and 1."},
      {"no_rows", 2, "/empty.h5 holds no rows."},
      {"zero_sized_rows", 2,
       "Layer rows: the rows of dataset data in the HDF5 file " + dir.File("zero.h5") +
           " (5 x 0 x 2 x 2) hold no values; each row needs at least one."},
      {"zero_sized_labels", 2,
       "Layer rows: the rows of dataset label in the HDF5 file " + dir.File("zero_labels.h5") +
           " (5 x 0 x 1 x 1) hold no values; each row needs at least one."},
      {"missing_first", 2, "Failed opening HDF5 file"},
      {"nul", 2,
       "Layer rows: the HDF5 file list " + dir.File("nul") +
           " line 2 holds a NUL byte: it is not a text file."},
      {"long_name", 2,
       "Layer rows: the HDF5 file list " + dir.File("long_name") +
           " line 1 holds a token of 4096 bytes or more, longer than any path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    EXPECT_FATAL_IN(
        dir,
        {
          InputRun<float> run(Hdf5Param(dir.File(c.list), c.batchsize));
          run.Forward();
        },
        c.message);
  }
  // Endless binary input stops at its first byte instead of filling memory.
  EXPECT_FATAL(InputRun<float>(Hdf5Param("/dev/zero", 2)),
               "Layer rows: the HDF5 file list /dev/zero line 1 holds a NUL byte: it is not a text "
               "file.");
}

// Rank and type errors name the dataset and the file.
TEST(HDF5DataLayerDeathTest, DatasetsOfTheWrongRankOrType) {
  TempDir dir;
  // The three shapes need 3, 6 and 3 values, so the arrays of six zeros below are large enough for
  // each of them.
  const hsize_t rows[1] = {3}, table[2] = {3, 2}, deep[3] = {3, 1, 1};
  const float values[6] = {0};
  const int ints[6] = {0};
  // Writes one file with the datasets the callback creates, closes it, and puts a list naming just
  // that file beside it as name + ".list", which is what the loop below opens.
  const auto write = [&](const std::string& name, const std::function<void(hid_t)>& datasets) {
    const hid_t file = H5Fcreate(dir.File(name).c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    datasets(file);
    H5Fclose(file);
    WriteText(dir.File(name + ".list"), dir.File(name));
  };
  // The label is valid here, so the rank of data is the only fault; the next two files likewise
  // break one rule each.
  write("flat.h5", [&](hid_t f) {
    H5LTmake_dataset_float(f, "data", 1, rows, values);
    H5LTmake_dataset_float(f, "label", 1, rows, values);
  });
  write("deep_label.h5", [&](hid_t f) {
    H5LTmake_dataset_float(f, "data", 2, table, values);
    H5LTmake_dataset_float(f, "label", 3, deep, values);
  });
  write("int.h5", [&](hid_t f) {
    H5LTmake_dataset_int(f, "data", 2, table, ints);
    H5LTmake_dataset_float(f, "label", 1, rows, values);
  });
  const std::pair<std::string, std::string> cases[] = {
      {"flat.h5", "Check failed: ndims >= min_dim (1 vs. 2) HDF5 dataset data of " +
                      dir.File("flat.h5") + " has 1 dimensions; it needs 2 to 4."},
      {"deep_label.h5", "Check failed: ndims <= max_dim (3 vs. 2) HDF5 dataset label of " +
                            dir.File("deep_label.h5") + " has 3 dimensions; it needs 1 to 2."},
      {"int.h5",
       "Check failed: class_ == H5T_FLOAT (0 vs. 1) Expected float or double data in "
       "HDF5 dataset data of " +
           dir.File("int.h5")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    // No pass is run: rank and type are checked while the first file loads during set-up.
    EXPECT_FATAL_IN(dir, InputRun<float>(Hdf5Param(dir.File(c.first + ".list"), 2)), c.second);
  }
}

TEST(HDF5DataLayerDeathTest, RowCountsAndSizes) {
  TempDir dir;
  const std::string path = dir.File("bad.h5");
  const hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
  // Four data rows against three labels. Even a batchsize of 1, which would not reach the
  // unmatched row in its first pass, must be refused.
  const hsize_t data_dims[2] = {4, 2}, label_dims[1] = {3};
  const float values[8] = {0};
  H5LTmake_dataset_float(file, "data", 2, data_dims, values);
  H5LTmake_dataset_float(file, "label", 1, label_dims, values);
  H5Fclose(file);
  WriteText(dir.File("list"), path);
  EXPECT_FATAL_IN(dir, InputRun<float>(Hdf5Param(dir.File("list"), 1)),
                  "Check failed: data_blob_.num() == label_blob_.num() (4 vs. 3) Layer rows: the "
                  "HDF5 file " +
                      path +
                      " holds 4 rows of dataset data and 3 of dataset label; every data row needs "
                      "its label row.");
  WriteHdf5(dir.File("a.h5"), {3, 2, 5, 7}, 0);
  WriteText(dir.File("list"), dir.File("a.h5"));
  // Each row holds 2 * 5 * 7 = 70 values, and 70 * 2147483647 = 150323855290. The message can show
  // that number only if the product is formed in more than 32 bits.
  EXPECT_FATAL(InputRun<float>(Hdf5Param(dir.File("list"), 0x7fffffff)),
               "Layer rows: the data top's count = 150323855290 must lie in [0, 2147483647].");
  // The int parameter of Hdf5Param turns 0x80000000 into a negative number, yet the message must
  // give it as 2147483648, the unsigned reading of the same bits.
  EXPECT_FATAL(InputRun<float>(Hdf5Param(dir.File("list"), 0x80000000u)),
               "Layer rows: batchsize = 2147483648 does not fit in a 32-bit signed int.");
}

// A value that is not finite would spread into every value computed from the batch: refused with
// the file, the dataset and the row, in the first file at set-up and in a later one when the pass
// that reaches it loads it, in either element type.
TEST(HDF5DataLayerDeathTest, ValuesThatAreNotFinite) {
  TempDir dir;
  // data 4 x 3 and label 4 of zeros, with one value replaced.
  const auto write = [&](const std::string& name, const char* dataset, int index, float value) {
    // Both vectors have the same type, so the conditional below yields the chosen vector itself
    // and the assignment changes it, not a copy.
    std::vector<float> data(12, 0.f), label(4, 0.f);
    (std::string(dataset) == "data" ? data : label)[index] = value;
    const hsize_t data_dims[2] = {4, 3}, label_dims[1] = {4};
    const hid_t file = H5Fcreate(dir.File(name).c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    CHECK_GE(H5LTmake_dataset_float(file, "data", 2, data_dims, data.data()), 0);
    CHECK_GE(H5LTmake_dataset_float(file, "label", 1, label_dims, label.data()), 0);
    CHECK_GE(H5Fclose(file), 0);
    return dir.File(name);
  };
  // Replacing a zero by zero leaves the file entirely finite, which makes it usable as the first
  // file of a list.
  const std::string good = write("good.h5", "data", 0, 0.f);
  struct Case {
    std::string list;  // the files of the list
    std::string message;
  };
  // Index 7 in rows of 3 values is row 7 / 3 = 2, value 7 % 3 = 1, the position the message must
  // name.
  const std::string nan_data = write("nan_data.h5", "data", 7, NAN);
  const std::string inf_label = write("inf_label.h5", "label", 3, INFINITY);
  const std::string later = write("later.h5", "data", 0, -INFINITY);
  const Case cases[] = {
      {nan_data, "Layer rows: the HDF5 file " + nan_data +
                     " holds nan in dataset data at row 2 (value 1 of the row): values must be "
                     "finite."},
      {inf_label, "Layer rows: the HDF5 file " + inf_label +
                      " holds inf in dataset label at row 3 (value 0 of the row): values must be "
                      "finite."},
      // Loaded by the second pass of 3 rows, at its second item.
      {good + "\n" + later, "Layer rows: the HDF5 file " + later +
                                " holds -inf in dataset data at row 0 (value 0 of the row)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    WriteText(dir.File("list"), c.list);
    // The argument only carries the element type: decltype picks the layer's Dtype from it and its
    // value is unused.
    const auto run = [&](auto dtype) {
      InputRun<decltype(dtype)> input(Hdf5Param(dir.File("list"), 3));
      // Lists whose first file is bad fail in the constructor above. Only the list with two files
      // gets through this pass, which takes rows 0 to 2 of the good file.
      input.Forward();
      input.Forward();
    };
    EXPECT_FATAL_IN(dir, run(float()), c.message);
    EXPECT_FATAL_IN(dir, run(double()), c.message);
  }
}

}  // namespace
}  // namespace norix
