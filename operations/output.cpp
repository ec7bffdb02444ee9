// The tool's output (output.h). Text goes through the C runtime's streams,
// which buffer standard output where it is no terminal and end lines as the
// system does (CR LF on Windows); each call's result, and each flush's, is
// looked at.
#include "operations/output.h"

#include <cstdarg>
#include <cstdio>

namespace {

Stream MessageStream = Stream::Output;

// Set once a write to standard output failed; from then on standard output
// gets nothing more.
bool OutputBroken = false;

// Says the failure of the write to standard output that just failed, once,
// with the reason taken before anything else can change it. A reader that
// went away (Windows) is no fault to tell anyone about.
void outputWriteFailed() {
  if (OutputBroken)
    return;
  OutputBroken = true;
  if (platform::lastFailureWasReaderGone())
    return;
  const auto reason = platform::lastSystemError();
  std::fprintf(stderr, "Can't write to standard output: %s\n", reason.text);
}

// A stream missing at the start fails its first write, as a closed one
// would, without trusting the runtime to fail it.
bool outputUsable() {
  if (OutputBroken)
    return false;
  if (platform::standardStreamMissing(platform::StandardStream::Output)) {
    platform::setStreamMissing();
    outputWriteFailed();
    return false;
  }
  return true;
}

void printOutV(const char *format, std::va_list arguments) {
  if (!outputUsable())
    return;
  if (std::vfprintf(stdout, format, arguments) < 0 || std::ferror(stdout))
    outputWriteFailed();
}

void printErrV(const char *format, std::va_list arguments) {
  if (platform::standardStreamMissing(platform::StandardStream::Errors))
    return;
  // Standard error is unbuffered: what went to standard output before goes
  // out first, where both streams reach one file or terminal.
  flushOutput();
  std::vfprintf(stderr, format, arguments);
}

} // namespace

void setMessageStream(Stream stream) { MessageStream = stream; }

void printOut(const char *format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  printOutV(format, arguments);
  va_end(arguments);
}

void printErr(const char *format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  printErrV(format, arguments);
  va_end(arguments);
}

void printMessage(const char *format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  if (MessageStream == Stream::Output)
    printOutV(format, arguments);
  else
    printErrV(format, arguments);
  va_end(arguments);
}

void flushOutput() {
  if (OutputBroken)
    return;
  if (std::fflush(stdout) != 0)
    outputWriteFailed();
}

bool writeOutputData(std::span<const std::uint8_t> bytes) {
  if (!outputUsable())
    return false;
  if (platform::writeStandardOutput(bytes) == platform::OutputResult::Written)
    return true;
  outputWriteFailed();
  return false;
}

bool outputFailed() { return OutputBroken; }

int finishOutput(int status) {
  if (outputUsable())
    flushOutput();
  return OutputBroken ? -1 : status;
}
