// Runs one call of the platform layer with its text switched to UTF-8, for
// the tests under Wine: no mode of the tool switches it on its own yet.
//
//   utf8_text_probe.exe COMMAND ARGS...
//
//   mkdir PATH        makeDirectory
//   write PATH TEXT   a pending file published under PATH, holding TEXT
//   read PATH         the bytes of the file
//   remove PATH       removeFile
//   list PATH         the folder's names, sorted, a folder's with '/' behind
//   resolve PATH      resolveFullPath into a buffer of 1,024 bytes
//   cwd               currentDirectory into the same
//   units TEXT        pathUnits
//   chars TEXT        textCharacterLength at each character, then
//                     characterLength at each byte; \xHH in TEXT stands
//                     for the byte, which no command line can carry alone
//   same A B          sameNameText: yes or no
//   reserved LEVEL    levelIsReserved: yes or no
//   console TEXT      writeConsoleText to standard output: written,
//                     no console or failed
//
// Prints the result on standard output and ends with 0; a failed call prints
// "failed: " and lastSystemError's text and ends with 1. An argument that did
// not come through exactly prints "inexact" and ends with 2.
#include "platform/platform.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kPathBuffer = 1024;

int failed() {
  std::printf("failed: %s\n", platform::lastSystemError().text);
  return 1;
}

int yesNo(bool value) {
  std::printf("%s\n", value ? "yes" : "no");
  return 0;
}

int write(const char *path, const char *text) {
  platform::PendingFile pending;
  if (!platform::createPendingFile(path, pending))
    return failed();
  const auto *bytes = reinterpret_cast<const std::uint8_t *>(text);
  if (!platform::writeAllAt(pending.file, 0, {bytes, std::strlen(text)}))
    return failed();
  if (platform::publishPendingFile(pending, path) != platform::PublishResult::Published)
    return failed();
  std::printf("written\n");
  return 0;
}

int read(const char *path) {
  const platform::File file = platform::openForReading(path);
  std::uint64_t length = 0;
  if (!file.isOpen() || !platform::fileLength(file, length))
    return failed();
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
  if (platform::readAt(file, 0, bytes) != static_cast<std::int64_t>(length))
    return failed();
  std::printf("%.*s\n", static_cast<int>(length), reinterpret_cast<const char *>(bytes.data()));
  return 0;
}

int list(const char *path) {
  std::vector<std::string> names;
  const bool complete = platform::listFolder(path, [&](const char *name, bool isFolder) {
    names.push_back(std::string(name) + (isFolder ? "/" : ""));
  });
  if (!complete)
    return failed();
  std::sort(names.begin(), names.end());
  for (const auto &name : names)
    std::printf("%s\n", name.c_str());
  return 0;
}

// text with each \xHH replaced by its byte.
std::string withBytes(std::string_view text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.substr(i, 2) == "\\x" && i + 4 <= text.size()) {
      bytes += static_cast<char>(std::stoi(std::string(text.substr(i + 2, 2)), nullptr, 16));
      i += 3;
    } else {
      bytes += text[i];
    }
  }
  return bytes;
}

int characters(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); i += platform::textCharacterLength(text, i))
    std::printf("%zu ", platform::textCharacterLength(text, i));
  std::printf("/");
  for (std::size_t i = 0; i < text.size(); i += platform::characterLength(text, i))
    std::printf(" %zu", platform::characterLength(text, i));
  std::printf("\n");
  return 0;
}

int console(std::string_view text) {
  std::fflush(stdout);
  switch (platform::writeConsoleText(platform::StandardStream::Output, text)) {
  case platform::ConsoleWrite::Written:
    std::printf("\nwritten\n");
    return 0;
  case platform::ConsoleWrite::NoConsole:
    std::printf("no console\n");
    return 0;
  case platform::ConsoleWrite::Failed:
    break;
  }
  return failed();
}

int run(const std::vector<std::string> &args) {
  const std::string &command = args[0];
  const char *first = args.size() > 1 ? args[1].c_str() : "";
  char path[kPathBuffer];
  if (command == "mkdir")
    return platform::makeDirectory(first) ? yesNo(true) : failed();
  if (command == "write" && args.size() > 2)
    return write(first, args[2].c_str());
  if (command == "read")
    return read(first);
  if (command == "remove")
    return platform::removeFile(first) ? yesNo(true) : failed();
  if (command == "list")
    return list(first);
  if (command == "resolve" || command == "cwd") {
    const bool done = command == "cwd" ? platform::currentDirectory(path)
                                       : platform::resolveFullPath(first, path);
    if (!done)
      return failed();
    std::printf("%s\n", path);
    return 0;
  }
  if (command == "units") {
    std::printf("%zu\n", platform::pathUnits(first));
    return 0;
  }
  if (command == "chars")
    return characters(withBytes(first));
  if (command == "same" && args.size() > 2)
    return yesNo(platform::sameNameText(args[1], args[2]));
  if (command == "reserved")
    return yesNo(platform::levelIsReserved(first));
  if (command == "console")
    return console(first);
  std::printf("unknown command\n");
  return 3;
}

} // namespace

int main(int argc, char **argv) {
  platform::setUpProcess();
  platform::useUtf8Text();
  const auto arguments = platform::programArguments(argc, argv);
  std::vector<std::string> args;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (!arguments[i].exact) {
      std::printf("inexact\n");
      return 2;
    }
    args.emplace_back(arguments[i].text);
  }
  if (args.empty()) {
    std::printf("unknown command\n");
    return 3;
  }
  // The bytes as they are: no CR before each LF.
  platform::setStandardOutputBinary();
  const int status = run(args);
  std::fflush(stdout);
  return status;
}
