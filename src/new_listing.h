// A listing for a folder of files that has none yet (--new-listing): FOLDER.QOR, written beside
// the folder, names every regular file below it in name order, as the listings that come with
// archives do: '\' between folders, CR LF after each name. Links are not followed, and are
// told. Names a listing or the archive can't hold are told, all in one run, and then nothing
// is written; an existing file of the listing's name is never replaced.
#ifndef VEK_NEW_LISTING_H
#define VEK_NEW_LISTING_H

#include <string>
#include <vector>

#include "file_access.h"
#include "run_error.h"
#include "temporary_file.h"

namespace vek {

// Why the file `name` (its parts below the folder, as found) can't be named by a listing line,
// in the words of an error line; empty where it can.
std::string why_no_listing_names(const std::vector<std::string>& parts);

// A new listing of a folder, as the walk found the folder's files.
struct folder_listing {
    std::string folder_path;         // the folder as given, without a separator at its end
    std::string listing_path;        // FOLDER.QOR, beside it
    folder parent;                   // the folder both are in, opened once
    std::vector<std::string> names;  // the listing's lines, in name order
    std::vector<std::string> links;  // the links below the folder, with '\\' between folders
    bool utf8 = false;               // the names are UTF-8, and the listing starts with the mark
    file_target target;              // the listing's file, found and checked (in `parent`)
};

// Walks the folder `folder` (as given) for a new listing: every regular file below it, each
// one a name a listing line can hold, or what stopped the run (every such file told).
step_result<folder_listing> list_folder(const std::string& folder);

// Writes the listing into a temporary file beside it and names it, where no file has taken the
// name meanwhile; or gives what stopped the run.
step_error write_new_listing(const folder_listing& listed);

}  // namespace vek

#endif
