// Replays inputs through a fuzz target without libFuzzer: each argument is a
// file, or a directory whose regular files are replayed in name order.  Used
// by the ordinary build's tests, so that every target keeps building and
// keeps passing its seed corpus with any compiler.  Exits 1 when an argument
// cannot be read or no input was found.
#include <stdio.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_target.h"

extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc,
                                                          char ***argv);

namespace {

bool replay_file(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    fprintf(stderr, "cannot read %s\n", path.c_str());
    return false;
  }
  std::vector<uint8_t> data{std::istreambuf_iterator<char>(in),
                            std::istreambuf_iterator<char>()};
  // A heap block of exactly the input's size (never null, even when empty),
  // as libFuzzer passes it, so that a read past its end is caught.
  auto exact = std::make_unique<uint8_t[]>(data.size());
  std::copy(data.begin(), data.end(), exact.get());
  LLVMFuzzerTestOneInput(exact.get(), data.size());
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (LLVMFuzzerInitialize != nullptr) {
    LLVMFuzzerInitialize(&argc, &argv);
  }
  size_t replayed = 0;
  for (int i = 1; i < argc; i++) {
    std::filesystem::path arg(argv[i]);
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(arg, ec)) {
      for (const auto &entry : std::filesystem::directory_iterator(arg, ec)) {
        if (entry.is_regular_file()) {
          files.push_back(entry.path());
        }
      }
      std::sort(files.begin(), files.end());
    } else {
      files.push_back(arg);
    }
    for (const auto &f : files) {
      if (!replay_file(f)) {
        return 1;
      }
      replayed++;
    }
  }
  fprintf(stderr, "%s: replayed %zu inputs\n", argv[0], replayed);
  return replayed > 0 ? 0 : 1;
}
