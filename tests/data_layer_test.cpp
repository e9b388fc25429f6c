// "data": records of a leveldb database of Datum values, prepared one batch ahead by a worker,
// through the record transform (crop, mirror, mean, scale).
#include <google/protobuf/text_format.h>
#include <leveldb/db.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "norix/data_layers.hpp"
#include "norix/layer.hpp"
#include "norix/net.hpp"
#include "norix/util/io.hpp"
#include "support/data_fixtures.hpp"
#include "support/norix_test.hpp"

namespace norix {
namespace {

using ::norix::testing::ByteDatum;
using ::norix::testing::InputRun;
using ::norix::testing::RandSequence;
using ::norix::testing::TempDir;
using ::norix::testing::WriteDatumDb;
using ::norix::testing::WriteLevelDb;
using ::norix::testing::WriteMeanFile;

// Record r (0-based) of a small database: byte (c, h, w) = 100 r + 10 c + h * width + w, in range
// for the shapes used here, label r + 1.
Datum NumberedDatum(int r, int channels, int height, int width) {
  return ByteDatum(channels, height, width, r + 1,
                   [=](int c, int h, int w) { return 100 * r + 10 * c + h * width + w; });
}

std::vector<Datum> NumberedRecords(int n, int channels, int height, int width) {
  std::vector<Datum> records;
  for (int r = 0; r < n; ++r) records.push_back(NumberedDatum(r, channels, height, width));
  return records;
}

LayerParameter DataParam(const std::string& source, int batchsize) {
  LayerParameter param;
  param.set_name("input");
  param.set_type("data");
  param.set_source(source);
  param.set_batchsize(batchsize);
  return param;
}

template <typename TypeParam>
class DataLayerTest : public ::norix::testing::MultiDeviceTest<TypeParam> {
 protected:
  TempDir dir_;
};
TYPED_TEST_SUITE(DataLayerTest, ::norix::testing::TestDtypesAndDevices);

TYPED_TEST(DataLayerTest, BatchOrderWrapsAcrossBatches) {
  typedef typename TypeParam::Dtype Dtype;
  const std::string db = this->dir_.File("db");
  WriteDatumDb(db, NumberedRecords(3, 1, 2, 2));
  InputRun<Dtype> run(DataParam(db, 8));
  EXPECT_EQ(run.data.num(), 8);
  EXPECT_EQ(run.data.channels(), 1);
  EXPECT_EQ(run.data.height(), 2);
  EXPECT_EQ(run.data.width(), 2);
  EXPECT_EQ(run.label.count(), 8);
  run.Forward();
  EXPECT_EQ(run.Labels(), (std::vector<int>{1, 2, 3, 1, 2, 3, 1, 2}));
  run.Forward();
  EXPECT_EQ(run.Labels(), (std::vector<int>{3, 1, 2, 3, 1, 2, 3, 1}));
  // Without a crop every value is the record's byte times scale (1).
  for (int item = 0; item < 8; ++item) {
    const int r = (8 + item) % 3;
    for (int j = 0; j < 4; ++j) {
      EXPECT_EQ(run.data.cpu_data()[item * 4 + j], Dtype(100 * r + j)) << item << " " << j;
    }
  }
}

TYPED_TEST(DataLayerTest, RandSkipStartsAtTheDrawnRecord) {
  typedef typename TypeParam::Dtype Dtype;
  const std::string db = this->dir_.File("db");
  WriteDatumDb(db, NumberedRecords(3, 1, 2, 2));
  // Skipping r mod 5 records of 3 wraps past the last one back to the first.
  for (unsigned int seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    const int skip = RandSequence(seed, 1)[0] % 5;
    srand(seed);
    LayerParameter param = DataParam(db, 4);
    param.set_rand_skip(5);
    InputRun<Dtype> run(param);
    run.Forward();
    std::vector<int> expected;
    for (int i = 0; i < 4; ++i) expected.push_back((skip + i) % 3 + 1);
    EXPECT_EQ(run.Labels(), expected) << "seed " << seed << " skip " << skip;
  }
}

// A skip beyond the database ends on the record the walk would reach, skip mod the record count,
// with the same log line, in time proportional to the database (the walk itself would pass the
// three records about 700 million times here).
TEST(DataLayerSkipTest, ASkipLargerThanTheDatabaseGoesModuloTheRecords) {
  TempDir dir;
  WriteDatumDb(dir.File("db"), NumberedRecords(3, 1, 2, 2));
  for (unsigned int seed : {11u, 12u, 13u}) {
    const int r = RandSequence(seed, 1)[0];
    srand(seed);
    LayerParameter param = DataParam(dir.File("db"), 4);
    param.set_rand_skip(4000000000u);
    ::norix::testing::LogLines log;
    std::vector<int> labels;
    {
      InputRun<float> run(param);
      run.Forward();
      labels = run.Labels();
    }
    // r < 2^31 < 4 * 10^9: the skip is r itself.
    EXPECT_TRUE(log.Has("I Skipping first " + std::to_string(r) + " data points.")) << r;
    std::vector<int> expected;
    for (int i = 0; i < 4; ++i) expected.push_back((r + i) % 3 + 1);
    EXPECT_EQ(labels, expected) << "seed " << seed << " skip " << r;
  }
}

TYPED_TEST(DataLayerTest, ScaleAndMeanWithoutCrop) {
  typedef typename TypeParam::Dtype Dtype;
  const std::string db = this->dir_.File("db");
  WriteDatumDb(db, NumberedRecords(2, 2, 2, 3));
  const std::string mean = this->dir_.File("mean");
  WriteMeanFile(mean, 1, 2, 2, 3, [](int i) { return 0.5f * i; });
  LayerParameter param = DataParam(db, 2);
  param.set_meanfile(mean);
  param.set_scale(0.25f);
  InputRun<Dtype> run(param);
  run.Forward();
  for (int item = 0; item < 2; ++item) {
    for (int j = 0; j < 12; ++j) {
      const int c = j / 6, hw = j % 6;
      const Dtype x = Dtype(100 * item + 10 * c + hw);
      EXPECT_EQ(run.data.cpu_data()[item * 12 + j], (x - Dtype(0.5f * j)) * Dtype(0.25f));
    }
  }
}

TYPED_TEST(DataLayerTest, FloatRecordsAreUsedWhenThereAreNoBytes) {
  typedef typename TypeParam::Dtype Dtype;
  Datum floats;
  floats.set_channels(1);
  floats.set_height(1);
  floats.set_width(3);
  floats.set_label(4);
  for (float v : {1.5f, -2.0f, 7.25f}) floats.add_float_data(v);
  // With both, the bytes are used.
  Datum both = ByteDatum(1, 1, 3, 5, [](int, int, int w) { return 9 + w; });
  for (float v : {100.f, 200.f, 300.f}) both.add_float_data(v);
  const std::string db = this->dir_.File("db");
  WriteDatumDb(db, {floats, both});
  InputRun<Dtype> run(DataParam(db, 2));
  run.Forward();
  EXPECT_EQ(::norix::testing::BlobData(run.data),
            (std::vector<Dtype>{Dtype(1.5f), Dtype(-2), Dtype(7.25f), 9, 10, 11}));
  EXPECT_EQ(run.Labels(), (std::vector<int>{4, 5}));
}

// The crop's draws with a seeded rand: row offset, column offset, then the flip; the mean is
// taken at the source position, also when mirrored.
TYPED_TEST(DataLayerTest, CropAndMirrorDrawsInTrain) {
  typedef typename TypeParam::Dtype Dtype;
  const int C = 2, H = 7, W = 6, cs = 4, batch = 5;
  const std::string db = this->dir_.File("db");
  WriteDatumDb(db, NumberedRecords(2, C, H, W));
  const std::string mean = this->dir_.File("mean");
  WriteMeanFile(mean, 1, C, H, W, [](int i) { return 0.125f * i; });
  LayerParameter param = DataParam(db, batch);
  param.set_cropsize(cs);
  param.set_mirror(true);
  param.set_meanfile(mean);
  param.set_scale(2.0f);
  Norix::set_phase(Norix::TRAIN);
  const unsigned int seed = 1234;
  const std::vector<int> draws = RandSequence(seed, 3 * batch);
  srand(seed);
  InputRun<Dtype> run(param);
  run.Forward();
  ASSERT_EQ(run.data.height(), cs);
  ASSERT_EQ(run.data.width(), cs);
  bool saw_mirror = false, saw_plain = false;
  for (int item = 0; item < batch; ++item) {
    const int r = item % 2;
    const int h_off = draws[3 * item] % (H - cs);
    const int w_off = draws[3 * item + 1] % (W - cs);
    const bool mirrored = draws[3 * item + 2] % 2;
    (mirrored ? saw_mirror : saw_plain) = true;
    for (int c = 0; c < C; ++c) {
      for (int h = 0; h < cs; ++h) {
        for (int w = 0; w < cs; ++w) {
          const int source = (c * H + h + h_off) * W + w + w_off;
          const Dtype x = Dtype(100 * r + 10 * c + (h + h_off) * W + w + w_off);
          const int column = mirrored ? cs - 1 - w : w;
          EXPECT_EQ(run.data.cpu_data()[((item * C + c) * cs + h) * cs + column],
                    (x - Dtype(0.125f * source)) * Dtype(2))
              << "item " << item << " c " << c << " h " << h << " w " << w;
        }
      }
    }
  }
  EXPECT_TRUE(saw_mirror && saw_plain) << "choose a seed that shows both";
}

TYPED_TEST(DataLayerTest, TestPhaseCropsCentredAndDrawsOnlyTheFlip) {
  typedef typename TypeParam::Dtype Dtype;
  const int H = 7, W = 6, cs = 4, batch = 4;
  const std::string db = this->dir_.File("db");
  WriteDatumDb(db, NumberedRecords(1, 1, H, W));
  LayerParameter param = DataParam(db, batch);
  param.set_cropsize(cs);
  param.set_mirror(true);
  Norix::set_phase(Norix::TEST);
  const unsigned int seed = 99;
  const std::vector<int> draws = RandSequence(seed, batch);
  srand(seed);
  InputRun<Dtype> run(param);
  run.Forward();
  Norix::set_phase(Norix::TRAIN);
  for (int item = 0; item < batch; ++item) {
    const bool mirrored = draws[item] % 2;
    for (int h = 0; h < cs; ++h) {
      for (int w = 0; w < cs; ++w) {
        // (H - cs) / 2 = 1 and (W - cs) / 2 = 1.
        const Dtype x = Dtype((h + 1) * W + w + 1);
        const int column = mirrored ? cs - 1 - w : w;
        EXPECT_EQ(run.data.cpu_data()[(item * cs + h) * cs + column], x);
      }
    }
  }
}

TYPED_TEST(DataLayerTest, BackwardDoesNothing) {
  typedef typename TypeParam::Dtype Dtype;
  const std::string db = this->dir_.File("db");
  WriteDatumDb(db, NumberedRecords(2, 1, 1, 2));
  InputRun<Dtype> run(DataParam(db, 2));
  run.Forward();
  const std::vector<Dtype> before = ::norix::testing::BlobData(run.data);
  std::vector<Blob<Dtype>*> none;
  EXPECT_EQ(run.layer->Backward(run.tops, true, &none), Dtype(0));
  EXPECT_EQ(::norix::testing::BlobData(run.data), before);
}

// The input path the example trains through: a net whose first layer is "data".
TYPED_TEST(DataLayerTest, FeedsANet) {
  typedef typename TypeParam::Dtype Dtype;
  const std::string db = this->dir_.File("db");
  WriteDatumDb(db, NumberedRecords(3, 1, 4, 4));
  NetParameter param;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
      "name: 'train' "
      "layers { layer { name: 'input' type: 'data' source: '" +
          db +
          "' batchsize: 4 cropsize: 3 mirror: true scale: 0.00390625 } top: 'data' top: 'label' } "
          "layers { layer { name: 'ip' type: 'innerproduct' num_output: 4 "
          "weight_filler { type: 'gaussian' std: 0.1 } } bottom: 'data' top: 'ip' } "
          "layers { layer { name: 'loss' type: 'softmax_loss' } bottom: 'ip' bottom: 'label' }",
      &param));
  Net<Dtype> net(param);
  for (int pass = 0; pass < 3; ++pass) {
    net.ForwardPrefilled();
    const Dtype loss = net.Backward();
    EXPECT_TRUE(std::isfinite(static_cast<double>(loss)));
    EXPECT_GT(loss, Dtype(0));
    net.Update();
  }
  const Blob<Dtype>& label = *net.blobs()[1];
  ASSERT_EQ(net.blob_names()[1], "label");
  // Three passes of 4 from 3 records: the third batch starts at item 8, record 8 mod 3 = 2.
  std::vector<int> labels;
  for (int i = 0; i < 4; ++i) labels.push_back(static_cast<int>(label.cpu_data()[i]));
  EXPECT_EQ(labels, (std::vector<int>{3, 1, 2, 3}));
}

TEST(DataLayerLifetimeTest, DestroyingWaitsForTheWorkerOrJoinsNothing) {
  TempDir dir;
  WriteDatumDb(dir.File("db"), NumberedRecords(3, 3, 8, 8));
  for (int i = 0; i < 10; ++i) {
    InputRun<float> run(DataParam(dir.File("db"), 16));  // destroyed with its first worker running
  }
  DataLayer<float> never_set_up(DataParam(dir.File("db"), 4));
}

// The context may be created by a worker while the main thread asks for it: one context.
TEST(DataLayerThreadTest, FirstContextUseFromAWorker) {
  EXPECT_EXIT(
      {
        bool same = true;
        {
          TempDir dir;
          WriteDatumDb(dir.File("db"), NumberedRecords(2, 1, 5, 5));
          LayerParameter param = DataParam(dir.File("db"), 64);
          param.set_cropsize(3);  // the worker reads the phase for every item
          InputRun<float> run(param);
          std::atomic<Norix*> seen[4];
          std::vector<std::thread> threads;
          for (auto& s : seen) {
            threads.emplace_back([&s] { s = &Norix::Get(); });
          }
          Norix* mine = &Norix::Get();
          for (auto& t : threads) t.join();
          for (auto& s : seen) same = same && s.load() == mine;
          run.Forward();
          same = same && Norix::phase() == Norix::TRAIN;
        }  // the layer joins its worker before the process exits
        std::exit(same ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The main thread may set the phase while a worker reads it (once per cropped item): each read
// sees the old or the new value, and no batch is torn.
TEST(DataLayerThreadTest, PhaseWritesOverlapTheWorkersReads) {
  TempDir dir;
  WriteDatumDb(dir.File("db"), NumberedRecords(3, 1, 5, 5));
  LayerParameter param = DataParam(dir.File("db"), 256);
  param.set_cropsize(3);
  InputRun<float> run(param);
  for (int pass = 0; pass < 4; ++pass) {
    for (int i = 0; i < 200; ++i) Norix::set_phase(i % 2 ? Norix::TEST : Norix::TRAIN);
    run.Forward();
  }
  Norix::set_phase(Norix::TRAIN);
  // The fourth batch starts at item 3 * 256 = 768, record 768 mod 3 = 0 (label 1).
  EXPECT_EQ(run.label.cpu_data()[0], 1.f);
}

// ---- refusals ----

class DataLayerDeathTest : public ::testing::Test {
 protected:
  void SetUpLayer(const LayerParameter& param) {
    InputRun<float> run(param);
    run.Forward();
    run.Forward();
  }
  TempDir dir_;
};

TEST_F(DataLayerDeathTest, MissingDatabase) {
  const std::string db = dir_.File("nothing");
  // The child of a death test makes its own temporary directory: match the path's last part.
  EXPECT_FATAL(SetUpLayer(DataParam(db, 2)), "Check failed: status.ok() Failed to open leveldb ");
  EXPECT_FATAL(SetUpLayer(DataParam(db, 2)),
               "/nothing: does not exist (create_if_missing is false)");
}

// leveldb would make the database's directory on its way to the failure: nothing may be left
// where the source points. (In a child of our own: a death test's child works in a directory of
// its own.)
TEST_F(DataLayerDeathTest, AMissingDatabaseLeavesNothingBehind) {
  const std::string db = dir_.File("nothing");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::freopen("/dev/null", "w", stderr);
    SetUpLayer(DataParam(db, 2));
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the set-up did not fail";
  EXPECT_FALSE(std::filesystem::exists(db)) << db << " was made";
}

TEST_F(DataLayerDeathTest, EmptyDatabaseStopsAtSetUpNamingTheSource) {
  const std::string db = dir_.File("empty");
  WriteLevelDb(db, {});
  EXPECT_FATAL(SetUpLayer(DataParam(db, 2)), "/empty holds no records.");
  LayerParameter skip = DataParam(db, 2);
  skip.set_rand_skip(3);
  EXPECT_FATAL(SetUpLayer(skip), "/empty holds no records.");
}

// ---- damaged databases ----

// A database of n records of 1 x 4 x 4 whose records all sit in one table file, as in a
// database that has been used for a while: written, then compacted out of the log. Returns the
// table's path.
std::string WriteTableDb(const std::string& path, int n) {
  leveldb::Options options;
  options.create_if_missing = true;
  options.error_if_exists = true;
  leveldb::DB* raw = nullptr;
  CHECK(leveldb::DB::Open(options, path, &raw).ok()) << path;
  std::unique_ptr<leveldb::DB> db(raw);
  for (int r = 0; r < n; ++r) {
    char key[32];
    std::snprintf(key, sizeof(key), "%08d", r);
    const Datum datum =
        ByteDatum(1, 4, 4, r % 10, [r](int, int h, int w) { return (r * 7 + h * 4 + w) & 0xff; });
    CHECK(db->Put(leveldb::WriteOptions(), key, datum.SerializeAsString()).ok());
  }
  db->CompactRange(nullptr, nullptr);
  db.reset();
  std::string table;
  for (const auto& entry : std::filesystem::directory_iterator(path)) {
    if (entry.path().extension() == ".ldb") {
      CHECK(table.empty()) << "more than one table in " << path;
      table = entry.path().string();
    }
  }
  CHECK(!table.empty()) << "no table in " << path;
  return table;
}

// What reading the whole database in key order meets, read as the layer reads it (checksums
// not verified): the status of the first read that failed, and the key of the record read
// before it ("" when the first seek failed). The status is empty when every read succeeded.
struct DamageSeen {
  std::string key_before;
  std::string status;
};
DamageSeen ReadThrough(const std::string& path) {
  leveldb::Options options;
  options.max_open_files = 100;
  leveldb::DB* raw = nullptr;
  CHECK(leveldb::DB::Open(options, path, &raw).ok()) << path;
  std::unique_ptr<leveldb::DB> db(raw);
  leveldb::ReadOptions read_options;
  read_options.verify_checksums = false;
  std::unique_ptr<leveldb::Iterator> iter(db->NewIterator(read_options));
  iter->SeekToFirst();
  if (!iter->status().ok()) return {"", iter->status().ToString()};
  while (iter->Valid()) {
    const std::string key = iter->key().ToString();
    iter->Next();
    if (!iter->status().ok()) return {key, iter->status().ToString()};
  }
  return {"", ""};
}

// Overwrites count bytes in the middle of file with 0xff.
void DamageMiddle(const std::string& file, size_t count) {
  const uint64_t size = std::filesystem::file_size(file);
  std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
  out.seekp(static_cast<std::streamoff>(size / 2));
  const std::string junk(count, '\xff');
  out.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  CHECK(out.good()) << file;
}

// leveldb passes over a block it cannot read and goes on with the records after it, saying so
// only in its status: the layer looks at the status after every seek and step, so a damaged
// database stops the run (with the status and the database) instead of losing records or
// wrapping early, both at set-up and in the worker.
TEST_F(DataLayerDeathTest, DamagedDatabasesStopTheRun) {
  const std::string where = "Layer input: the leveldb ";
  // 300 bytes of a block in the middle: set-up reads the first record, the worker meets the
  // damage in its fifth batch.
  const std::string block = dir_.File("block");
  DamageMiddle(WriteTableDb(block, 1000), 300);
  const DamageSeen in_block = ReadThrough(block);
  ASSERT_FALSE(in_block.status.empty()) << "the damage went unseen: the test needs another place";
  ASSERT_FALSE(in_block.key_before.empty());
  EXPECT_FATAL_IN(
      dir_,
      {
        InputRun<float> run(DataParam(block, 100));
        for (int i = 0; i < 11; ++i) run.Forward();
      },
      where + block + " cannot be read after the record with key '" + in_block.key_before +
          "': " + in_block.status);
  // A table cut to half its size: nothing can be read.
  const std::string cut = dir_.File("cut");
  const std::string cut_table = WriteTableDb(cut, 1000);
  std::filesystem::resize_file(cut_table, std::filesystem::file_size(cut_table) / 2);
  const DamageSeen at_first = ReadThrough(cut);
  ASSERT_FALSE(at_first.status.empty());
  EXPECT_FATAL_IN(dir_, SetUpLayer(DataParam(cut, 2)),
                  where + cut + " cannot be read at its first record: " + at_first.status);
  // A skip at set-up that walks over the damaged block.
  unsigned int seed = 1;
  while (RandSequence(seed, 1)[0] % 1000 < 990) ++seed;
  srand(seed);
  LayerParameter skip = DataParam(block, 2);
  skip.set_rand_skip(1000);
  // The child re-runs the test and seeds the same way.
  EXPECT_FATAL_IN(dir_, SetUpLayer(skip),
                  where + block + " cannot be read while skipping records: " + in_block.status);
}

TEST_F(DataLayerDeathTest, BadRecordsAreNamedByKey) {
  const Datum good = NumberedDatum(0, 1, 3, 3);
  Datum short_bytes = good;
  short_bytes.set_data(good.data().substr(0, 8));
  Datum floats_short;
  floats_short.set_channels(1);
  floats_short.set_height(3);
  floats_short.set_width(3);
  floats_short.add_float_data(1.0f);
  // float_data of 9 values, one of them not finite.
  const auto floats_with = [](int index, float value) {
    Datum floats;
    floats.set_channels(1);
    floats.set_height(3);
    floats.set_width(3);
    for (int i = 0; i < 9; ++i) floats.add_float_data(i == index ? value : 0.5f);
    return floats.SerializeAsString();
  };
  struct Case {
    std::string name;
    std::string value;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"garbage", std::string("\xff\xff\xff", 3),
       "Layer input: the record with key 'k1' is not a Datum."},
      {"other shape", NumberedDatum(1, 1, 3, 4).SerializeAsString(),
       "Layer input: the record with key 'k1' is 1 x 3 x 4, but the first record is 1 x 3 x 3"},
      {"other channels", NumberedDatum(1, 2, 3, 3).SerializeAsString(),
       "Layer input: the record with key 'k1' is 2 x 3 x 3, but the first record is 1 x 3 x 3"},
      {"short bytes", short_bytes.SerializeAsString(),
       "Layer input: the record with key 'k1' holds 8 data bytes for its 9 elements."},
      {"short floats", floats_short.SerializeAsString(),
       "Layer input: the record with key 'k1' holds 1 float_data values for its 9 elements."},
      // Refused as a mean file's are: they would spread into every value the net computes.
      {"float nan", floats_with(3, NAN),
       "Layer input: the record with key 'k1' holds nan at float_data index 3: record values "
       "must be finite."},
      {"float inf", floats_with(0, INFINITY),
       "Layer input: the record with key 'k1' holds inf at float_data index 0: record values "
       "must be finite."},
      {"float -inf", floats_with(8, -INFINITY),
       "Layer input: the record with key 'k1' holds -inf at float_data index 8: record values "
       "must be finite."},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string db = dir_.File("db" + std::to_string(i));
    WriteLevelDb(db, {{"k0", good.SerializeAsString()}, {"k1", cases[i].value}});
    EXPECT_FATAL(SetUpLayer(DataParam(db, 2)), cases[i].message);
  }
  // A first record that does not parse stops SetUp itself.
  const std::string db = dir_.File("first");
  WriteLevelDb(db, {{"k\x01", "\xff"}});
  EXPECT_FATAL(SetUpLayer(DataParam(db, 2)),
               "Layer input: the record with key 'k\\x01' is not a Datum.");
  // So does a first record that is not finite, and one with no rows (no crop needs one).
  const std::string nan_first = dir_.File("nan_first");
  WriteLevelDb(nan_first, {{"k0", floats_with(5, NAN)}});
  EXPECT_FATAL(SetUpLayer(DataParam(nan_first, 2)),
               "Layer input: the record with key 'k0' holds nan at float_data index 5: record "
               "values must be finite.");
  const std::string flat = dir_.File("flat");
  WriteLevelDb(
      flat, {{"k0", ByteDatum(3, 0, 5, 0, [](int, int, int) { return 0; }).SerializeAsString()}});
  EXPECT_FATAL(SetUpLayer(DataParam(flat, 2)),
               "Check failed: datum_height_ > cropsize (0 vs. 0) Layer input: the record with key "
               "'k0', the first record, is 3 x 0 x 5; a record needs 1 row or more.");
  // A first record claiming 10^9 elements with five bytes is refused before a mean of its shape
  // (4 GB of zeros) is made.
  Datum claims = ByteDatum(1, 1, 5, 0, [](int, int, int w) { return w; });
  claims.set_channels(1000);
  claims.set_height(1000);
  claims.set_width(1000);
  const std::string huge = dir_.File("huge");
  WriteLevelDb(huge, {{"k0", claims.SerializeAsString()}});
  EXPECT_FATAL(SetUpLayer(DataParam(huge, 1)),
               "Layer input: the record with key 'k0' holds 5 data bytes for its 1000000000 "
               "elements.");
}

TEST_F(DataLayerDeathTest, SettingChecks) {
  const std::string db = dir_.File("db");
  WriteDatumDb(db, NumberedRecords(2, 1, 4, 5));
  Datum floats;
  floats.set_channels(1);
  floats.set_height(4);
  floats.set_width(5);
  for (int i = 0; i < 20; ++i) floats.add_float_data(i);
  const std::string float_db = dir_.File("floats");
  WriteDatumDb(float_db, {floats});
  // A record whose shape alone, 2^30 x 2^30 x 2^30, overflows a 64-bit count.
  Datum huge = floats;
  huge.set_channels(1 << 30);
  huge.set_height(1 << 30);
  huge.set_width(1 << 30);
  const std::string huge_db = dir_.File("huge");
  WriteDatumDb(huge_db, {huge});
  WriteMeanFile(dir_.File("mean_num2"), 2, 1, 4, 5, [](int) { return 0.f; });
  WriteMeanFile(dir_.File("mean_c2"), 1, 2, 4, 5, [](int) { return 0.f; });
  WriteMeanFile(dir_.File("mean_h3"), 1, 1, 3, 5, [](int) { return 0.f; });
  WriteMeanFile(dir_.File("mean_w4"), 1, 1, 4, 4, [](int) { return 0.f; });
  WriteMeanFile(dir_.File("mean_nan"), 1, 1, 4, 5, [](int i) { return i == 7 ? NAN : 0.f; });
  ::norix::testing::WriteText(dir_.File("mean_empty"), "");
  BlobProto extra;
  extra.set_num(1);
  extra.set_channels(1);
  extra.set_height(4);
  extra.set_width(5);
  for (int i = 0; i < 21; ++i) extra.add_data(0.f);
  WriteProtoToBinaryFile(extra, dir_.File("mean_extra"));
  const std::string needs =
      "Layer input needs 1 x 1 x 4 x 5, the first record's shape, with one "
      "value per element.";
  struct Case {
    std::string name;
    std::function<void(LayerParameter*)> edit;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"mirror without crop", [](LayerParameter* p) { p->set_mirror(true); },
       "Current implementation requires mirror and cropsize to be set at the same time. Layer "
       "input sets mirror: true with cropsize 0"},
      {"crop = height", [](LayerParameter* p) { p->set_cropsize(4); },
       "Check failed: datum_height_ > cropsize (4 vs. 4) Layer input: the record with key "
       "'00000000', the first record, is 1 x 4 x 5; its height must be greater than cropsize 4."},
      {"float data cropped",
       [&](LayerParameter* p) {
         p->set_source(float_db);
         p->set_cropsize(2);
       },
       "Check failed: data.size() Image cropping only support uint8 data"},
      {"mean num", [&](LayerParameter* p) { p->set_meanfile(dir_.File("mean_num2")); },
       "Check failed: data_mean_.num() == 1 (2 vs. 1)"},
      {"mean channels", [&](LayerParameter* p) { p->set_meanfile(dir_.File("mean_c2")); },
       "Check failed: data_mean_.channels() == datum_channels_ (2 vs. 1)"},
      {"mean height", [&](LayerParameter* p) { p->set_meanfile(dir_.File("mean_h3")); },
       "Check failed: data_mean_.height() == datum_height_ (3 vs. 4)"},
      {"mean width", [&](LayerParameter* p) { p->set_meanfile(dir_.File("mean_w4")); },
       "Check failed: data_mean_.width() == datum_width_ (4 vs. 5) The mean file " +
           dir_.File("mean_w4") + " holds a blob of shape 1 x 1 x 4 x 4 with 16 values; " + needs},
      {"mean file of no blob", [&](LayerParameter* p) { p->set_meanfile(dir_.File("mean_empty")); },
       "Check failed: data_ The mean file " + dir_.File("mean_empty") +
           " holds a blob of shape 0 x 0 x 0 x 0 with 0 values; " + needs},
      {"mean with extra values",
       [&](LayerParameter* p) { p->set_meanfile(dir_.File("mean_extra")); },
       "The mean file " + dir_.File("mean_extra") +
           " holds a blob of shape 1 x 1 x 4 x 5 with 21 values; " + needs},
      {"mean nan", [&](LayerParameter* p) { p->set_meanfile(dir_.File("mean_nan")); },
       "The mean file " + dir_.File("mean_nan") +
           " holds nan at index 7: mean values must be "
           "finite."},
      {"top count", [](LayerParameter* p) { p->set_batchsize(0x7fffffff); },
       "Layer input: the batch's count = 42949672940"},
      {"record count beyond 64 bits", [&](LayerParameter* p) { p->set_source(huge_db); },
       "Layer input: the batch's count = more than 2^63 must lie in [0, 2147483647]."},
      {"batchsize 0", [](LayerParameter* p) { p->set_batchsize(0); },
       "Check failed: data_ Layer input (data): batchsize is 0, so its batches hold no items; set "
       "batchsize to 1 or more."},
      {"scale nan", [](LayerParameter* p) { p->set_scale(std::nanf("")); },
       "Layer input: scale = nan must be a finite number."},
      {"scale inf", [](LayerParameter* p) { p->set_scale(INFINITY); },
       "Layer input: scale = inf must be a finite number."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LayerParameter param = DataParam(db, 2);
    c.edit(&param);
    EXPECT_FATAL_IN(dir_, SetUpLayer(param), c.message);
  }
  const std::string tall = dir_.File("tall");
  WriteDatumDb(tall, NumberedRecords(1, 1, 6, 5));
  LayerParameter width = DataParam(tall, 2);
  width.set_cropsize(5);
  EXPECT_FATAL(SetUpLayer(width),
               "Check failed: datum_width_ > cropsize (5 vs. 5) Layer input: the record with key "
               "'00000000', the first record, is 1 x 6 x 5; its width must be greater than "
               "cropsize 5.");
}

TEST_F(DataLayerDeathTest, BlobCounts) {
  const std::string db = dir_.File("db");
  WriteDatumDb(db, NumberedRecords(1, 1, 2, 2));
  std::unique_ptr<Layer<float>> layer(GetLayer<float>(DataParam(db, 1)));
  Blob<float> a, b, c;
  std::vector<Blob<float>*> one = {&a}, three = {&a, &b, &c}, two = {&b, &c};
  EXPECT_FATAL(layer->SetUp(one, &two),
               "Check failed: bottom.size() == 0 (1 vs. 0) Data Layer takes no input blobs.");
  std::vector<Blob<float>*> none;
  EXPECT_FATAL(layer->SetUp(none, &three),
               "Check failed: top->size() == 2 (3 vs. 2) Data Layer takes two blobs as output.");
}

TEST_F(DataLayerDeathTest, ForwardBeforeSetUp) {
  const std::string db = dir_.File("db");
  WriteDatumDb(db, NumberedRecords(1, 1, 2, 2));
  std::unique_ptr<Layer<float>> layer(GetLayer<float>(DataParam(db, 1)));
  Blob<float> a, b;
  std::vector<Blob<float>*> tops = {&a, &b};
  EXPECT_FATAL(layer->Forward({}, &tops),
               "Layer input has no prefetch worker to join: Forward needs SetUp first.");
}

}  // namespace
}  // namespace norix
