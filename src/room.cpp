#include "room.h"

#include "archive_layout.h"
#include "member_pass.h"
#include "messages.h"
#include "temporary_file.h"

namespace vek {

step_error make_room(const listing_file& listing, const member_index& index,
                     const opened_archive& opened) {
    // The file system's own blocks for a file come on top of its bytes.
    constexpr std::int64_t slack = 64 << 20;
    const std::int64_t free = free_space_of(opened.file);
    const bool disk_may_be_short = free >= 0 && free <= largest_field_value + slack;
    // A limit on the size of a file the run may write (ulimit -f) that the archive may pass.
    const std::int64_t most = file_size_limit();
    const bool limit_may_be_short = most >= 0 && most <= largest_field_value + slack;
    if (!disk_may_be_short && !limit_may_be_short) return std::nullopt;
    const folder members = open_folder_in(listing.in, listing.stem_name);
    std::int64_t end = index.offset_table_end;
    for (std::size_t i = 0; i < index.names.size() && end <= largest_field_value; ++i) {
        if (!index.sound[i]) continue;
        const std::int64_t size = size_of(members, name_in_folder(listing, index.names[i]));
        if (size >= 0) end = member_start_after(end) + size;
    }
    // Past the limit the data pass tells the members that pass it.
    end = member_start_after(end);
    if (end > largest_field_value) return std::nullopt;
    if (limit_may_be_short && end > most) {
        return failed(
            "\"%s\" would be %s bytes, more than the %s bytes a file this run writes may have "
            "(ulimit -f).\n",
            opened.path.c_str(), with_thousands(end).c_str(), with_thousands(most).c_str());
    }
    if (!disk_may_be_short || (end <= free && reserve_room(opened.file, end))) return std::nullopt;
    return failed(opened.replacing
                      ? "Unable to make room for \"%s\": it needs %s bytes and the disk has %s "
                        "free; the previous archive stays until the new one is complete.\n"
                      : "Unable to make room for \"%s\": it needs %s bytes and the disk has %s "
                        "free.\n",
                  opened.path.c_str(), with_thousands(end).c_str(), with_thousands(free).c_str());
}

}  // namespace vek
