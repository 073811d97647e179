// A check of a listing (--check): every problem a run that packs it would meet, found as that
// run finds them, in one run, with nothing in the folders written, removed or set aside: the
// listing's lines, the members (opened and checked, not read), the file the archive would
// take the place of, and room for the archive; the files the listing leaves out are told as
// a run tells them.
#ifndef VEK_LISTING_CHECK_H
#define VEK_LISTING_CHECK_H

#include "listing_file.h"
#include "plan.h"
#include "run_error.h"

namespace vek {

// Checks the listing read as `listing` and indexed as `index`: every problem found, or none,
// told then in the check's last line with the size the archive would have.
step_error check_listing(const listing_file& listing, const member_index& index);

}  // namespace vek

#endif
