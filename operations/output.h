// The tool's output: every line a mode prints, and every byte get mode
// writes, goes through here, so that no mode can forget to check a write.
//
// A write to standard output that fails (a full disk, /dev/full, a stream
// that was closed when the run started, a pipe whose reader went away while
// SIGPIPE is ignored) is said once on standard error, as "Can't write to
// standard output: REASON", and from then on what the run would print there
// is discarded: the mode goes on to its end as if its output went to
// /dev/null, and finishOutput turns the run's status into -1. A pipe whose
// reader went away ends a POSIX run by SIGPIPE before any of this; on
// Windows, where no signal comes, it ends the run with -1 without a word.
//
// Standard error is for people: a write there that fails changes nothing.
//
// Only the thread that talks to the user prints.
#pragma once

#include "platform/platform.h"

#include <cstdint>
#include <span>

enum class Stream { Output, Errors };

// The stream of the mode's messages: standard output, but for the modes
// whose standard output carries only their data (get: an entry's bytes;
// list: its lines and totals). Set by the front end before the mode runs.
void setMessageStream(Stream stream);

// printf-style text to standard output, to standard error, and to the
// stream of the mode's messages.
[[gnu::format(printf, 1, 2)]] void printOut(const char *format, ...);
[[gnu::format(printf, 1, 2)]] void printErr(const char *format, ...);
[[gnu::format(printf, 1, 2)]] void printMessage(const char *format, ...);

// Sends what standard output holds back now: before a wait the user
// watches, and before a line on standard error that belongs after it.
void flushOutput();

// Writes bytes to standard output unbuffered, past the text streams (get
// mode's data). False once a write to standard output has failed, this one
// or an earlier one; the failure is then said as above.
bool writeOutputData(std::span<const std::uint8_t> bytes);

// True once a write to standard output has failed.
bool outputFailed();

// Ends the run's output: flushes standard output, says a failure, and gives
// the exit status: status itself, or -1 where a write to standard output
// failed.
int finishOutput(int status);
