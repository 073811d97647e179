// The temporary file's logic that does not depend on the system, over the primitives of
// temporary_file_shared.h.
#include "temporary_file_shared.h"

#include <cstdlib>

#include "paths.h"

namespace vek {

namespace {

// Does nothing where the run's file was completed or already discarded, since the record is then
// empty.
void discard_at_exit() {
    std::string left;
    discard_temporary_file(left);
}

}  // namespace

void clean_at_exit() {
    static bool registered = false;
    // The flag stays false when registration fails, so the next call tries again.
    if (!registered) registered = std::atexit(discard_at_exit) == 0;
}

// `try_name` itself claims the name, so a returned name is already in use by the run; empty means
// a failure or 100 names that all existed.
std::string take_new_name(const std::function<std::string(int attempt)>& name_for,
                          const std::function<name_try(const std::string& name)>& try_name) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = name_for(attempt);
        const name_try tried = try_name(name);
        if (tried == name_try::taken) return name;
        if (tried == name_try::failed) break;
    }
    return std::string();
}

void remove_leftover_temporaries(const file_target& target) {
    const std::string prefix = temporary_prefix_of(target);
    // The names are all gathered before the first removal, so no folder is changed while it is
    // being listed.
    for (const std::string& name : names_starting_with(target, prefix)) {
        if (is_temporary_name(name, prefix)) remove_if_left_over(target, name);
    }
}

}  // namespace vek
