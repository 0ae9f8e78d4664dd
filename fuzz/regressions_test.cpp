#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "targets.hpp"

namespace keytick::fuzz {
namespace {

namespace fs = std::filesystem;

// Every seed and every input the fuzzer once broke the code with, through the same entry
// function as the fuzz target: a broken invariant aborts the test, the sanitizer build
// reports memory and undefined-behaviour faults.
TEST(FuzzInputs, PassEveryTarget) {
  struct Target {
    const char* name;
    void (*entry)(std::string_view);
  };
  const Target targets[] = {
      {"duration", duration},
      {"weights", weights},
      {"remap", remap},
  };
  const fs::path root = KEYTICK_FUZZ_DIR;
  for (const Target& target : targets) {
    int files = 0;
    for (const char* folder : {"corpus", "regressions"}) {
      fs::path dir = root / folder / target.name;
      if (!fs::is_directory(dir)) continue;
      for (const auto& entry : fs::directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        SCOPED_TRACE(entry.path().string());
        std::ifstream in(entry.path(), std::ios::binary);
        std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        target.entry(input);
        ++files;
      }
    }
    EXPECT_GT(files, 0) << "no seed inputs for " << target.name;
  }
}

}  // namespace
}  // namespace keytick::fuzz
