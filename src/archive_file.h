// The archive's file: opened as a temporary file beside the file the archive path names (once
// that is seen to be one a new archive may take the place of), written through one buffer, its
// tables written last, and completed: on disk where it replaces a previous archive, then renamed
// over the archive's name, and the run's last lines.
#ifndef VEK_ARCHIVE_FILE_H
#define VEK_ARCHIVE_FILE_H

#include <cstdio>
#include <string>

#include "left_out.h"
#include "listing_file.h"
#include "plan.h"
#include "run_error.h"

namespace vek {

// The temporary archive the run writes, and what it is to replace.
struct opened_archive {
    std::FILE* file = nullptr;
    bool replacing = false;  // a previous archive is there
    std::string path;        // the archive's path, as shown
};

// What stops the run where a write, seek, flush or close of the archive failed, with the
// system's reason.
run_error write_failure(const std::string& archive_path);

// What the file the archive path names (found and checked with the listing) keeps a new archive
// from taking its place: not a file one may replace, in use, another user's link or file.
step_error archive_refused(const listing_file& listing);

// The archive: what the archive path names was found and checked with the listing; here what
// creating or replacing the archive would fail on, or should not do, is refused, before any
// member is read, and the temporary archive is created beside it (beside the final target
// where the path is a symbolic link), with the permissions it is to have.
step_result<opened_archive> open_archive(const listing_file& listing);

// Where each member's bytes went, and the files of the member folder no listed name names.
struct member_data {
    std::vector<std::int32_t> offsets, lengths;
    left_out_files left_out;
};

// The header, the name table and the offset table, now that every record can be written whole.
// They go in parts, so that a listing of many members takes no second copy of its names.
step_error write_tables(const member_index& index, const member_data& data,
                        const opened_archive& opened);

// Finish: on disk (a previous archive is only given up once the new one is, so that not even a
// crash right after the rename loses it), closed, then renamed over it with the folder's entry
// on disk too; the run's turn at the archive ends there (see `end_turn`); then the line of
// files left out, and the success line, which says only what is on disk.
step_error complete_archive(listing_file& listing, const member_data& data,
                            const opened_archive& archive);

}  // namespace vek

#endif
