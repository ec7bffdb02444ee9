// Writes the sample archive that the repository ships: make_sample OUT.vbq
#include "tests/support/archive_builder.h"

#include <cstdio>

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_sample OUT.vbq\n");
    return 2;
  }
  // The default options pad the directory, so the first entry's data starts at byte 923,328.
  const auto image = testing_support::buildArchive(testing_support::sampleEntries());
  std::FILE *out = std::fopen(argv[1], "wb");
  // fclose is checked too, because buffered bytes may fail to be written only then.
  if (out == nullptr || std::fwrite(image.data(), 1, image.size(), out) != image.size() ||
      std::fclose(out) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
