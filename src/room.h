// Room for the archive, made before any member is read. The archive can't be larger than the
// format's limit, so where its disk has more than that free nothing is looked at. Elsewhere
// the members' sizes are looked up (not opened) and what the archive will take is set aside on
// the disk, so that a disk without room for it (with the previous archive still on it, when it
// is replaced) is told before any member is read, not once all of them are.
#ifndef VEK_ROOM_H
#define VEK_ROOM_H

#include <cstdint>
#include <string>

#include "archive_file.h"
#include "listing_file.h"
#include "plan.h"
#include "run_error.h"

namespace vek {

// Sets the room aside for the archive `opened` of the listed members, or gives what stops the
// run where the disk has too little.
step_error make_room(const listing_file& listing, const member_index& index,
                     const opened_archive& opened);

// What a run would find of room for an archive of `size` bytes, for a check of the listing: the
// same lines, with nothing set aside.
step_error room_for(const listing_file& listing, std::int64_t size);

}  // namespace vek

#endif
