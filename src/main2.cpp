// vek_packer: packs the member files a QOR listing names into one VEK archive.
//
// The run, step by step (each step in a unit of its own, which returns what stopped the run
// where something did):
//  1. the standard descriptors, the handler of ending signals (whose line says from the start
//     that nothing was changed), and memory that runs out;
//  2. the command line: the listing to pack, or an answer (usage, version), or a folder to
//     write a new listing for, which is walked and then written;
//  3. the listing, read whole, with the file the archive path names found and checked;
//  4. the index: names and the tables' size, before anything in the archive's folder is made;
//     a check of the listing ends here, with every problem a run would meet, and so does a
//     run with a problem in the lines or an archive that can't take its place, with every
//     problem of the members too;
//  5. the archive: a temporary file beside the archive's file, refused where it can't be made;
//  6. room for it on the disk, where the disk may be short of it;
//  7. the data pass: the members copied on 8-byte boundaries, the folder walked beside it;
//  8. the header, name table and offset table;
//  9. the finish: the archive renamed over the archive's file, and the last lines.
// A failed run leaves any previous archive exactly as it was: its temporary file goes, and
// the run ends with its error lines and status 1.
#include <optional>

#include "archive_file.h"
#include "command_line.h"
#include "console_output.h"
#include "data_pass.h"
#include "ending_signals.h"
#include "listing_check.h"
#include "listing_file.h"
#include "member_pass.h"
#include "messages.h"
#include "new_listing.h"
#include "plan.h"
#include "room.h"
#include "run_error.h"

namespace {

// Ends the run with what stopped it: the temporary file goes, then its error lines show.
int stopped(const vek::run_error& error) {
    vek::show_error(error, vek::discard_telling_what_is_left());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    vek::open_standard_descriptors();
    vek::say_when_interrupted("vek_packer: interrupted; nothing was changed.\n");
    vek::handle_ending_signals();
    vek::fail_when_memory_runs_out("");

    const vek::command_request asked = vek::read_command_line(vek::command_line(argc, argv));
    if (const std::optional<int> status = vek::answer_the_command_line(asked)) return *status;
    if (asked.refused) return stopped(*asked.refused);
    vek::fail_when_memory_runs_out(asked.path.c_str());
    if (asked.what == vek::asked_for::new_listing) {
        const vek::step_result<vek::folder_listing> listed = vek::list_folder(asked.path);
        if (!listed) return stopped(listed.error());
        const vek::step_error error = vek::write_new_listing(*listed);
        return error ? stopped(*error) : 0;
    }

    const bool checking = asked.what == vek::asked_for::check;
    vek::step_result<vek::listing_file> listing = vek::read_listing(
        asked.path, checking ? vek::listing_use::to_check : vek::listing_use::to_pack);
    if (!listing) return stopped(listing.error());
    const vek::step_result<vek::member_index> index =
        vek::index_names({listing->text, listing->utf8, listing->text_is_utf8, listing->path,
                          listing->member_folder});
    if (!index) return stopped(index.error());
    if (checking) {
        const vek::step_error error = vek::check_listing(*listing, *index);
        return error ? stopped(*error) : 0;
    }
    if (!index->problems.empty() || vek::archive_refused(*listing))
        return stopped(vek::every_problem(*listing, *index));
    const vek::step_result<vek::opened_archive> archive = vek::open_archive(*listing);
    if (!archive) return stopped(archive.error());
    if (const vek::step_error error = vek::make_room(*listing, *index, *archive))
        return stopped(*error);
    const vek::step_result<vek::member_data> data = vek::copy_members(*listing, *index, *archive);
    if (!data) return stopped(data.error());
    if (const vek::step_error error = vek::write_tables(*index, *data, *archive))
        return stopped(*error);
    if (const vek::step_error error = vek::complete_archive(*listing, *data, *archive))
        return stopped(*error);
    return 0;
}
