// The tool's output (output.h). Text goes through the C runtime's streams,
// which buffer standard output where it is no terminal and end lines as the
// system does (CR LF on Windows); each call's result, and each flush's, is
// looked at. Where names are read in a code page the text is UTF-8: a file
// or pipe gets its bytes, and a Windows console, which would show them in
// its own code page, gets its characters through the platform layer.
#include "operations/output.h"

#include <cstdarg>
#include <cstdio>
#include <string>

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

// A console that takes characters, not bytes (Windows, names read in a code
// page): the text is formatted here and given to it whole. False where the
// stream is no such console, for the caller to write the bytes.
bool printedToConsole(platform::StandardStream stream, const char *format, std::va_list arguments) {
  if (!platform::consoleTakesText(stream))
    return false;
  std::va_list counted;
  va_copy(counted, arguments);
  const int length = std::vsnprintf(nullptr, 0, format, counted);
  va_end(counted);
  if (length < 0)
    return true;
  std::string text(static_cast<std::size_t>(length) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, arguments);
  text.pop_back();
  std::fflush(stdout);
  const platform::ConsoleWrite written = platform::writeConsoleText(stream, text);
  if (written == platform::ConsoleWrite::NoConsole)
    return false; // nothing was written: the caller writes it
  if (written == platform::ConsoleWrite::Failed && stream == platform::StandardStream::Output)
    outputWriteFailed();
  return true;
}

void printOutV(const char *format, std::va_list arguments) {
  if (!outputUsable())
    return;
  std::va_list again;
  va_copy(again, arguments);
  const bool done = printedToConsole(platform::StandardStream::Output, format, again);
  va_end(again);
  if (done)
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
  std::va_list again;
  va_copy(again, arguments);
  const bool done = printedToConsole(platform::StandardStream::Errors, format, again);
  va_end(again);
  if (!done)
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
