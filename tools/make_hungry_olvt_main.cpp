// Writes the weights files of olvt_hungry.h into a folder, one per case, for
// measuring what the engine holds while it runs them:
//
//   make_hungry_olvt <out_dir> <vocab_size>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "olvt_hungry.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_hungry_olvt <out_dir> <vocab_size>\n");
    return 2;
  }
  errno = 0;
  char* end = nullptr;
  const unsigned long vocab = std::strtoul(argv[2], &end, 10);
  if (errno || end == argv[2] || *end || argv[2][0] == '-' || vocab < 64 || vocab > (1ul << 20)) {
    std::fprintf(stderr, "make_hungry_olvt: vocab_size must be a whole number from 64 to 1048576\n");
    return 2;
  }
  try {
    for (olvt::Hungry h : olvt::HUNGRY_CASES)
      olvt::make_hungry(h, static_cast<uint32_t>(vocab)).write(std::string(argv[1]) + "/" + olvt::hungry_name(h) + ".olvt");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_hungry_olvt: %s\n", e.what());
    return 1;
  }
  return 0;
}
