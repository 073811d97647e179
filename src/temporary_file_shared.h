// What the temporary file's sides (temporary_file_posix.cpp,
// temporary_file_win32.cpp) share: the logic written once in temporary_file.cpp, and the
// primitives each side defines for it with the system's own calls. Not part of the seam.
#ifndef VEK_TEMPORARY_FILE_SHARED_H
#define VEK_TEMPORARY_FILE_SHARED_H

#include <functional>
#include <string>
#include <vector>

#include "temporary_file.h"

namespace vek {

// Written once (temporary_file.cpp).

// What one try at a new name gave.
enum class name_try { taken, exists, failed };

// Tries the names `name_for(0)`, `name_for(1)`, ... with `try_name` until it takes one, 100
// at most: one that `exists` is passed over, and after one that `failed` no more are tried.
// The name taken; empty where none was.
std::string take_new_name(const std::function<std::string(int attempt)>& name_for,
                          const std::function<name_try(const std::string& name)>& try_name);

// Has `exit` remove the temporary file that the failure path did not; until the runtime
// takes the function, each call tries again. Called as a temporary file is created.
void clean_at_exit();

// Each side's primitives.

// The temporary-name prefix of the archive `target`, as this system compares names.
std::string temporary_prefix_of(const file_target& target);

// The names in the archive's folder that start with `start` (Windows: of files only).
std::vector<std::string> names_starting_with(const file_target& target, const std::string& start);

// Removes the temporary file `name`, beside the archive `target`, where no running run holds
// it (Windows: or puts the previous archive it holds back, where the archive is missing).
void remove_if_left_over(const file_target& target, const std::string& name);

}  // namespace vek

#endif
