// Files replaced whole or not at all: the new contents go to a temporary
// file in the target's folder, which is flushed to the disk and renamed over
// the target.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace cf {

// Fills the temporary file. It gets the file as a stream opened for reading
// and writing at offset 0; it may write through the stream, or through its
// descriptor (fileno) or a duplicate of that, and must not close the stream.
// False, with the reason in *why when it has one, when it could not write.
using FileWriter = std::function<bool(std::FILE* file, std::string* why)>;

// Writes the file at path anew: the writer fills a temporary file beside it,
// which is flushed and synced and then renamed over the path; then the folder
// is synced. A path where nothing stood when the write began is never put
// over a file that came there meanwhile (the write then fails): a new file
// appears under its name whole or not at all. On any failure up to the
// rename the temporary file is removed, the file at path is as it was, and
// the answer is false with the reason in *error. The answer is also false, the file then being the new one, when
// only the folder could not be synced. The new file's mode is mode less the
// umask. Unsynced, nothing is synced: the file is whole under its name but
// may not survive a crash until SyncFile; for a scratch file deleted soon.
bool WriteFileAtomically(const std::string& path, const FileWriter& writer, std::string* error = nullptr,
                         mode_t mode = 0666, bool unsynced = false);
// The same with the bytes as the new contents.
bool WriteFileAtomically(const std::string& path, const void* bytes, std::size_t length, std::string* error = nullptr,
                         mode_t mode = 0666, bool unsynced = false);

// The folder of the write journal (empty: none, the default): while a
// temporary file of a write exists, an entry of the journal names it, so
// that the temporary files of a process killed while it wrote can be found.
// A journal that cannot be written keeps no write from going on.
void SetWriteJournal(const std::string& folder);
// Removes the temporary files that the journal names for writes of
// processes no longer running (and this process's own: call it while no
// write runs), with their entries; the files removed.
std::vector<std::string> ClearUnfinishedWrites();

// Makes the file at path durable: the file and then its folder synced. False,
// with the reason in *error, when either cannot be.
bool SyncFile(const std::string& path, std::string* error = nullptr);

}  // namespace cf
