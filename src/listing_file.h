// The listing file: found in its folder (opened once: the archive's folder too), read whole,
// its text form told (UTF-8 mark, UTF-16, CR-only line ends), and the archive and the member
// folder named after it. What earlier runs left beside the archive goes first, and the file
// the archive path names is found and checked once, here, for the steps after.
#ifndef VEK_LISTING_FILE_H
#define VEK_LISTING_FILE_H

#include <memory>
#include <string>
#include <string_view>

#include "file_access.h"
#include "run_error.h"
#include "temporary_file.h"

namespace vek {

// The listing, read whole, and the names made from its path.
struct listing_file {
    std::string path;          // as shown: its folder as `folder_shown`, then its name
    std::string folder_path;   // its folder as given: empty, or ending in a separator
    std::string folder_shown;  // that folder as a message shows it (see `shown_folder`)
    std::string name;          // its file name in that folder
    folder in;                 // that folder, opened once: the archive's too
    owned_fd file;             // the listing, open for the whole run, which holds its lock
    std::unique_ptr<char[]> bytes;
    std::string_view text;      // its bytes after the UTF-8 mark, where it has one
    bool utf8 = false;          // it starts with the UTF-8 mark
    bool text_is_utf8 = false;  // that, or its text is well-formed UTF-8 with letters past ASCII
    std::string stem_name;      // the name the archive and the member folder take in the folder
    std::string member_folder;  // the member folder's path, as shown
    std::string archive_path;   // the archive's path, as shown
    file_target archive;        // the file the archive path names, found and checked once
};

// Reads the listing `given`: a regular file, with one open and one checked read. A listing past
// the 32-bit limit is taken to name too many members (each line gives a record longer than the
// line, unless a zero byte cuts it short) and is not read at all. The member folder given
// instead of its listing is told so, with the listing to give where the tool would take it.
// A run that packs first takes its turn at the archive: where another run packs the same
// listing, it waits for that run to end, and says so in one line (the lock is the listing's,
// see `lock_listing`, and is held while `listing_file` lives). It then tidies what earlier runs
// left beside the archive; a check waits for no run and leaves the folder exactly as it is.
enum class listing_use { to_pack, to_check };
step_result<listing_file> read_listing(const std::string& given, listing_use how);

// Ends the run's turn at its archive, once the archive has taken its place (or failed to): a
// run that waits for this one goes on while this one tells the rest of what it did.
void end_turn(listing_file& listing);

}  // namespace vek

#endif
