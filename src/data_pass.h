// Data pass: each member on the next 8-byte boundary, in listing order, from the end of the
// offset table on, and the zeros that end the archive; the walk for files the listing leaves
// out goes on beside it. The first member that can't be packed stops the copying; the rest
// are then looked at, and every problem is given.
#ifndef VEK_DATA_PASS_H
#define VEK_DATA_PASS_H

#include "archive_file.h"
#include "listing_file.h"
#include "plan.h"
#include "run_error.h"

namespace vek {

step_result<member_data> copy_members(const listing_file& listing, const member_index& index,
                                      const opened_archive& opened);

}  // namespace vek

#endif
