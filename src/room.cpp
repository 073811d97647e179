#include "room.h"

#include <functional>

#include "archive_layout.h"
#include "member_pass.h"
#include "messages.h"
#include "temporary_file.h"

namespace vek {

namespace {

// The file system's own blocks for a file come on top of its bytes.
constexpr std::int64_t slack = 64 << 20;

// Whether the archive may be short of room: where the disk has `free` bytes (-1: unknown) and
// a file the run writes may have `most` (-1: no limit).
bool may_be_short(std::int64_t free, std::int64_t most) {
    return (free >= 0 && free <= largest_field_value + slack) ||
           (most >= 0 && most <= largest_field_value + slack);
}

// The size the archive of the listed members would have, from their sizes as they are now
// (looked up, not opened); past the format's limit, a size past it, which the data pass tells.
std::int64_t archive_size_of(const listing_file& listing, const member_index& index) {
    const folder members = open_folder_in(listing.in, listing.stem_name);
    std::int64_t end = index.offset_table_end;
    for (std::size_t i = 0; i < index.names.size() && end <= largest_field_value; ++i) {
        if (!index.sound[i]) continue;
        const std::int64_t size = size_of(members, name_in_folder(listing, index.names[i]));
        if (size >= 0) end = member_start_after(end) + size;
    }
    return member_start_after(end);
}

// What keeps an archive of `end` bytes at `path` from being written: a file size limit of
// `most` bytes, or a disk with `free` bytes; none where `reserve` sets the room aside.
step_error room_problem(const std::string& path, bool replacing, std::int64_t end,
                        std::int64_t free, std::int64_t most,
                        const std::function<bool(std::int64_t)>& reserve) {
    if (end > largest_field_value) return std::nullopt;
    if (most >= 0 && end > most) {
        return failed(
            "\"%s\" would be %s bytes, more than the %s bytes a file this run writes may have "
            "(ulimit -f).\n",
            path.c_str(), with_thousands(end).c_str(), with_thousands(most).c_str());
    }
    if (free < 0 || free > largest_field_value + slack || (end <= free && reserve(end)))
        return std::nullopt;
    return failed(replacing
                      ? "Unable to make room for \"%s\": it needs %s bytes and the disk has %s "
                        "free; the previous archive stays until the new one is complete.\n"
                      : "Unable to make room for \"%s\": it needs %s bytes and the disk has %s "
                        "free.\n",
                  path.c_str(), with_thousands(end).c_str(), with_thousands(free).c_str());
}

}  // namespace

step_error make_room(const listing_file& listing, const member_index& index,
                     const opened_archive& opened) {
    const std::int64_t free = free_space_of(opened.file);
    // A limit on the size of a file the run may write (ulimit -f) that the archive may pass.
    const std::int64_t most = file_size_limit();
    if (!may_be_short(free, most)) return std::nullopt;
    return room_problem(opened.path, opened.replacing, archive_size_of(listing, index), free, most,
                        [&opened](std::int64_t size) { return reserve_room(opened.file, size); });
}

step_error room_for(const listing_file& listing, std::int64_t size) {
    const std::int64_t free = free_space_for(listing.archive);
    const std::int64_t most = file_size_limit();
    if (!may_be_short(free, most)) return std::nullopt;
    return room_problem(listing.archive_path, listing.archive.check == replace_check::replaceable,
                        size, free, most, [](std::int64_t) { return true; });
}

}  // namespace vek
