// A listing for a folder of files that has none yet (--new-listing): FOLDER.QOR, written beside
// the folder, names every regular file below it in name order, as the listings that come with
// archives do: '\' between folders, CR LF after each name. Links are not followed, and are
// told. Names a listing or the archive can't hold are told, all in one run, and then nothing
// is written; an existing file of the listing's name is never replaced.
#ifndef VEK_NEW_LISTING_H
#define VEK_NEW_LISTING_H

#include <string>
#include <vector>

#include "run_error.h"

namespace vek {

// Why the file `name` (its parts below the folder, as found) can't be named by a listing line,
// in the words of an error line; empty where it can.
std::string why_no_listing_names(const std::vector<std::string>& parts);

// Writes the listing of the folder `folder` (as given), or gives what stopped the run.
step_error write_new_listing(const std::string& folder);

}  // namespace vek

#endif
