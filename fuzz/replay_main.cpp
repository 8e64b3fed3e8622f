// Replays saved inputs through a fuzz target without libFuzzer, so that an ordinary build (gcc,
// no sanitizers needed) keeps every corpus input and every past finding passing. Arguments are
// files or folders (every file in them, in name order). A broken invariant aborts, as under the
// fuzzer; the input that broke it is named on stderr first.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

// The files an argument names; nothing for a folder that is missing (a target without
// regressions has none).
std::vector<fs::path> InputsOf(const fs::path& argument, bool& unreadable) {
  std::error_code ec;
  if (fs::is_regular_file(argument, ec)) return {argument};
  if (!fs::is_directory(argument, ec)) return {};
  std::vector<fs::path> files;
  for (fs::directory_iterator it(argument, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) files.push_back(it->path());
  }
  if (ec) unreadable = true;
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  bool unreadable = false;
  std::size_t replayed = 0;
  for (int a = 1; a < argc; ++a) {
    for (const fs::path& input : InputsOf(argv[a], unreadable)) {
      std::ifstream in(input, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!in.good() && !in.eof()) {
        std::fprintf(stderr, "cannot read %s\n", input.c_str());
        unreadable = true;
        continue;
      }
      std::fprintf(stderr, "%s\n", input.c_str());
      LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
      ++replayed;
    }
  }
  if (replayed == 0) {
    std::fprintf(stderr, "no input found\n");
    return 1;
  }
  std::printf("%zu inputs replayed\n", replayed);
  return unreadable ? 1 : 0;
}
