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

std::string ScratchLiteral(const std::string& text, const TempDir& dir) {
  const std::string literal_dir = Literal(dir.path());
  const std::string any_scratch = "/[^ ]*norix-test-[^/ ]*";
  std::string regex = Literal(text);
  for (size_t at = regex.find(literal_dir); at != std::string::npos;
       at = regex.find(literal_dir, at)) {
    regex.replace(at, literal_dir.size(), any_scratch);
    at += any_scratch.size();
  }
  return regex;
}

}  // namespace testing
}  // namespace norix
