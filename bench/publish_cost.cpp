// Times the ways of making many small files that a run can use, with nothing
// else around them, to show what giving each complete file its name costs:
//
//   publish_cost DIR   7,200 files of 129 bytes in 300 new folders below DIR
//                      (which must not exist), once per way, printing each
//                      way's time
//
// The ways: a nameless file linked by its descriptor (what expand mode does),
// the same relative to a folder descriptor, a hidden temporary name renamed
// without replacing, and the file created under its name directly (what tar
// does; a kill can leave it incomplete).
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr int kFolders = 300;
constexpr int kFilesPerFolder = 24; // 7,200 files, near the directory's 7,213
constexpr std::size_t kFileSize = 129;

enum class Way { NamelessByPath, NamelessInFolder, TemporaryName, Direct };

bool makeFile(Way way, int folder, const std::string &folderPath, const std::string &name,
              const char *data) {
  const std::string path = folderPath + "/" + name;
  int descriptor = -1;
  bool ok = false;
  switch (way) {
  case Way::NamelessByPath:
    descriptor = open((folderPath + "/").c_str(), O_TMPFILE | O_WRONLY, 0666);
    ok = descriptor != -1 &&
         pwrite(descriptor, data, kFileSize, 0) == static_cast<ssize_t>(kFileSize) &&
         linkat(descriptor, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0;
    break;
  case Way::NamelessInFolder:
    descriptor = openat(folder, ".", O_TMPFILE | O_WRONLY, 0666);
    ok = descriptor != -1 &&
         pwrite(descriptor, data, kFileSize, 0) == static_cast<ssize_t>(kFileSize) &&
         linkat(descriptor, "", folder, name.c_str(), AT_EMPTY_PATH) == 0;
    break;
  case Way::TemporaryName: {
    const std::string temporary = ".tmp-" + name;
    descriptor = openat(folder, temporary.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0666);
    ok = descriptor != -1 &&
         pwrite(descriptor, data, kFileSize, 0) == static_cast<ssize_t>(kFileSize) &&
         renameat2(folder, temporary.c_str(), folder, name.c_str(), RENAME_NOREPLACE) == 0;
    break;
  }
  case Way::Direct:
    descriptor = openat(folder, name.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0666);
    ok = descriptor != -1 &&
         pwrite(descriptor, data, kFileSize, 0) == static_cast<ssize_t>(kFileSize);
    break;
  }
  if (descriptor != -1 && close(descriptor) != 0)
    ok = false;
  return ok;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: publish_cost DIR\n");
    return 2;
  }
  const std::string root = argv[1];
  if (mkdir(root.c_str(), 0777) != 0) {
    std::perror(root.c_str());
    return 1;
  }
  char data[kFileSize];
  std::memset(data, 'x', sizeof data);
  const struct {
    Way way;
    const char *label;
  } ways[] = {{Way::NamelessByPath, "nameless file, linked by its descriptor"},
              {Way::NamelessInFolder, "the same, relative to a folder descriptor"},
              {Way::TemporaryName, "temporary name, renamed without replacing"},
              {Way::Direct, "created under its name (unsafe against a kill)"}};
  int round = 0;
  for (const auto &way : ways) {
    const std::string base = root + "/" + std::to_string(round++);
    mkdir(base.c_str(), 0777);
    sync(); // the last way's write-back stays out of this one's time
    const auto start = std::chrono::steady_clock::now();
    for (int f = 0; f < kFolders; ++f) {
      const std::string folderPath = base + "/d" + std::to_string(f);
      mkdir(folderPath.c_str(), 0777);
      const int folder = open(folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      for (int i = 0; i < kFilesPerFolder; ++i) {
        if (!makeFile(way.way, folder, folderPath, "file" + std::to_string(i) + ".dat", data)) {
          std::perror(folderPath.c_str());
          return 1;
        }
      }
      close(folder);
    }
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    std::printf("%-50s %8.1f ms\n", way.label, took.count());
  }
  return 0;
}
