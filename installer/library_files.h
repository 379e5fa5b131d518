// The installer's work on the library files of the driver folder: copies that replace a
// library by renaming over it, the one copy that never replaces, deletion, the removal of
// copies a killed run left, and the system error codes and texts its messages show.
#pragma once

#include <string>
#include <vector>

namespace qvlinstall {

// The system error codes the installer's messages use, in the numbering its users know.
constexpr int kErrorFileNotFound = 2;
constexpr int kErrorAlreadyExists = 80;

// The code the messages show for an errno value; never 0 for a failure.
int SystemErrorCode(int err);

// Copies source to target: the copy is written to a temporary file beside target and renamed
// over it, so a process that has the old library mapped keeps its pages. 0 or the errno.
int ReplaceLibrary(const std::string& source, const std::string& target);

// Copies source to target only when target is absent (EEXIST otherwise). The presence is
// decided by the kernel when the copy gets its name, not by an earlier look. 0 or the errno.
int AddLibrary(const std::string& source, const std::string& target);

// Deletes the file at path; a directory there is refused (EISDIR), never removed. 0 or the
// errno.
int DeleteLibrary(const std::string& path);

// Removes from `folder` the temporary copies of the libraries `names` that an earlier run
// killed while copying left there: hidden files named after a library with a dot and six
// letters or digits behind it, and nothing else.
void RemoveTemporaryCopies(const std::string& folder, const std::vector<std::string>& names);

}  // namespace qvlinstall
