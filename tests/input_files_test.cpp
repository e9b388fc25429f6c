// Files an input layer is handed that it cannot read as its kind of file: a list that opens but
// fails to read (a directory, /proc/self/mem), and an image that is a FIFO. Each stops the run,
// or is passed over, with a message; none ends in an exception from a stream or in a hang.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "norix/data_layers.hpp"
#include "norix/layer.hpp"
#include "support/data_fixtures.hpp"
#include "support/norix_test.hpp"

namespace norix {
namespace {

using ::norix::testing::InputRun;
using ::norix::testing::TempDir;
using ::norix::testing::WriteImage;
using ::norix::testing::WriteText;

LayerParameter InputParam(const std::string& name, const std::string& type,
                          const std::string& source) {
  LayerParameter param;
  param.set_name(name);
  param.set_type(type);
  param.set_source(source);
  param.set_batchsize(4);
  param.set_cropsize(type == "window_data" ? 4 : 0);
  return param;
}

// The list of each layer that reads one, opened and then failing to read: the read's reason,
// after the layer and the file.
TEST(InputFilesDeathTest, ListsThatCannotBeRead) {
  TempDir dir;
  struct Case {
    std::string name, type;
    std::string file;  // how the message names the list
  };
  const Case layers[] = {
      {"pictures", "images", "Layer pictures: the image list file "},
      {"windows", "window_data", "Layer windows: Window file "},
      {"rows", "hdf5_data", "Layer rows: the HDF5 file list "},
  };
  const std::pair<std::string, std::string> sources[] = {
      {dir.path(), "Is a directory"},
      // The first page of the process's memory is not mapped: reading it fails.
      {"/proc/self/mem", "Input/output error"},
  };
  for (const Case& c : layers) {
    for (const auto& source : sources) {
      SCOPED_TRACE(c.type + " " + source.first);
      EXPECT_FATAL_IN(
          dir, InputRun{InputParam(c.name, c.type, source.first)},
          c.file + source.first + " cannot be read (reading line 1): " + source.second + ".");
    }
  }
}

// A FIFO named as an image is not opened (its open would wait for a writer): "images" passes it
// over with the ERROR line, "window_data" draws another window, and as the first entry of an
// image list it stops set-up saying what it is. Each runs in a child under an alarm, so that a
// regression ends the child instead of hanging the run.
const char kFifoLine[] =
    "Could not open or find file [^ ]*/fifo\\.png \\(it is a FIFO, not a regular file\\)";

// Images a.png (value 10) and b.png (value 20) of 4 x 4, and the FIFO fifo.png.
void MakeImagesAndAFifo(const TempDir& dir) {
  WriteImage(dir.File("a.png"), 4, 4, [](int, int, int) { return 10; });
  WriteImage(dir.File("b.png"), 4, 4, [](int, int, int) { return 20; });
  CHECK_EQ(mkfifo(dir.File("fifo.png").c_str(), 0600), 0);
}

void ImagesPassOverAFifo() {
  alarm(20);
  {
    TempDir dir;
    MakeImagesAndAFifo(dir);
    WriteText(dir.File("list"), dir.File("a.png") + " 1\n" + dir.File("fifo.png") + " 2\n" +
                                    dir.File("b.png") + " 3\n");
    InputRun run(InputParam("pictures", "images", dir.File("list")));
    run.Forward();
    CHECK(run.Labels() == (std::vector<int>{1, 3, 1, 3}));
  }
  _exit(0);
}

void WindowsDrawAnotherWindowForAFifo() {
  alarm(20);
  srand(1);
  {
    TempDir dir;
    MakeImagesAndAFifo(dir);
    // Most windows are in the FIFO: a batch of 4 draws it.
    WriteText(dir.File("windows"),
              "# 0 " + dir.File("a.png") + " 3 4 4 1\n0 0.1 0 0 3 3\n# 1 " + dir.File("fifo.png") +
                  " 3 4 4 5\n0 0.1 0 0 3 3\n0 0.1 0 0 3 3\n0 0.1 0 0 3 3\n0 0.1 0 0 3 3\n0 0.1 0 0 "
                  "3 3\n");
    LayerParameter param = InputParam("windows", "window_data", dir.File("windows"));
    param.set_det_fg_fraction(0);
    InputRun run(param);
    run.Forward();
    for (int i = 0; i < run.data.count(); ++i) CHECK_EQ(run.data.cpu_data()[i], 10.f) << i;
  }
  _exit(0);
}

void SetUpWithAFifoFirst(const TempDir& dir) {
  alarm(20);
  InputRun run(InputParam("pictures", "images", dir.File("list")));
}

TEST(InputFilesDeathTest, AFifoAsAnImage) {
  EXPECT_EXIT(ImagesPassOverAFifo(), ::testing::ExitedWithCode(0), kFifoLine);
  EXPECT_EXIT(WindowsDrawAnotherWindowForAFifo(), ::testing::ExitedWithCode(0), kFifoLine);
  TempDir dir;
  MakeImagesAndAFifo(dir);
  WriteText(dir.File("list"), dir.File("fifo.png") + " 1\n" + dir.File("a.png") + " 2\n");
  EXPECT_FATAL_IN(dir, SetUpWithAFifoFirst(dir),
                  "Check failed: ReadImageToDatum(lines_[lines_id_].first, "
                  "lines_[lines_id_].second, new_height, new_width, &datum) Layer pictures: the "
                  "image " +
                      dir.File("fifo.png") + " of the image list file " + dir.File("list") +
                      " cannot be read: it is a FIFO, not a regular file.");
}

}  // namespace
}  // namespace norix
