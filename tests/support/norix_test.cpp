#include "support/norix_test.hpp"

#include <stdlib.h>

#include <filesystem>

namespace norix {
namespace testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "norix-test-XXXXXX").string();
  char* made = mkdtemp(pattern.data());
  CHECK(made != nullptr) << "cannot create a temporary directory";
  path_ = made;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace testing
}  // namespace norix
