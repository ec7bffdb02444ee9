// The modes' entry points, and the paths the command line front end sets up
// for them before a mode runs. cli/main.cpp dispatches to these; each mode
// prints its own messages and reports to the front end only whether it got
// through.
#pragma once

#include "archive/layout.h"
#include "operations/entry_paths.h"

#include <span>

// Set up once by the front end before a mode runs: the archive's full path,
// and the extract folder's full path, which always ends in a separator.
extern char ArchivePath[kPathBufferSize];
extern char ExtractRoot[kPathBufferSize];

// The output path of compact mode, set up by the front end like ArchivePath.
extern char OutputPath[kPathBufferSize];

// Expand mode. openArchiveView opens and maps ArchivePath and checks that the
// header and the entries it declares lie inside the file: 1 when ready, 0
// after a message. expandAll then writes every entry below root: false
// where a file could not be made even with no other file of the run open,
// for want of descriptors (after its message).
int openArchiveView();
bool expandAll(const char *root);

// Unmaps and closes the archive of openArchiveView. The tool runs one mode
// per process and leaves this to its end; a caller that expands several
// archives in one process (a fuzzer) calls it between them.
void closeArchiveView();

// Group mode: appends every present file below ExtractRoot to ArchivePath and
// writes the directory back. 1 when the directory was written back (and is on
// disk), 0 after a message.
int updateArchive();

// Update mode: as group mode, but a file whose bytes equal its entry's is
// left alone. 1 when every present file was appended or found unchanged and
// the directory is back on disk, 0 otherwise (after its messages).
int updateChanged();

// What list mode found.
enum class ListResult {
  Sound,   // the archive was read, no entry is damaged, and (given a folder)
           // update mode would append nothing and fail on nothing
  Changed, // as Sound, but update mode would append at least one file
  Failed,  // the archive or the folder could not be read, an entry is
           // damaged, or a file update mode would need can't be read
};

// List mode: one line per entry of ArchivePath, with each file's state below
// ExtractRoot when withFolder.
ListResult listArchive(bool withFolder);

// Get mode: the bytes of the first entry of ArchivePath that the NAME
// argument names (name_match.h, patternNamesEntry) to standard output, and
// every message to standard error. 1 when all of them are out, 0 after a
// message, or without one where the reader of a pipe went away.
int getEntry(const platform::ProgramArgument &nameArgument);

// Compact mode: ArchivePath written again to OutputPath without the bytes no
// entry points at. 1 when the new archive is in place, 0 after a message.
int compactArchive();

// Restore mode: every entry of ArchivePath whose file is missing below
// ExtractRoot (of those the NAMEs pick, where names is not empty) written as
// expand writes it; a file that is there is left alone without a word. 1
// when nothing failed and every NAME picked an entry, 0 otherwise, after the
// messages and the line that counts the entries.
int restoreMissing(std::span<const char *const> names);

// The single steps of expand and group mode, open to tests: one entry
// written to a path, every entry of the area grouped below root, one file
// appended to its entry.
int extractEntry(const char *path, archive::ConstEntry entry);
void groupAll(const char *root);
int appendEntryFile(const char *path, archive::Entry entry);
