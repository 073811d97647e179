#include "listing_file.h"

#include <optional>

#include "archive_layout.h"
#include "console_output.h"
#include "listing.h"
#include "messages.h"
#include "paths.h"
#include "problems.h"

namespace vek {

namespace {

// The answer to a member folder given instead of its listing, as "pack" or "pack/": its listing
// is suggested only where the tool would take that name, not for ".", "..", or a folder whose
// name ends in a dot or a space, which Windows drops.
run_error given_a_folder(const std::string& path) {
    std::string folder = path;
    while (folder.size() > 1 && is_path_separator(folder.back())) folder.pop_back();
    const std::string folder_name = folder.substr(folder_of(folder).size());
    const std::optional<std::string> suggested_stem = listing_stem(folder + ".QOR");
    if (listing_stem(folder) || !suggested_stem || *suggested_stem != folder ||
        folder_name.empty() || folder_name.back() == '.' || folder_name.back() == ' ') {
        return failed("\"%s\" is a folder; give a QOR listing.\n", path.c_str());
    }
    return failed("\"%s\" is a folder; give its listing, such as \"%s.QOR\".\n", path.c_str(),
                  folder.c_str());
}

// Why no archive name can be made from the listing `listing` (a file name without a stem).
run_error no_archive_name(const listing_file& listing) {
    const char* const path = listing.path.c_str();
    const std::size_t dot = listing.name.rfind('.');
    if (dot != std::string::npos && dot > 0) {  // "..QOR": the stem would be "." itself
        return failed(
            "\"%s\" would name its member folder \"%s\", which is no folder of its own; rename "
            "the listing.\n",
            path, (listing.folder_shown + listing.name.substr(0, dot)).c_str());
    }
    if (dot == 0) {  // ".QOR"
        return failed(
            "\"%s\" has no name before its extension, so no archive name can be made from it; "
            "name the listing, such as \"pack.QOR\".\n",
            path);
    }
    return failed("\"%s\" has no extension, so no archive name can be made from it.\n", path);
}

// Where another run holds the lock of the listing open as `file`, says so and waits for that
// run to end: the file the archive path names is looked at only after, so that this run
// replaces what that one wrote. Where the file system keeps no locks, the run goes on.
void take_turn(const listing_file& listing) {
    const int file = listing.file.get();
    if (lock_listing(file, false) != listing_lock::busy) return;
    say_unless_quiet("\n- Another run is packing %s; this one waits for it to end.\n",
                     listing.archive_path.c_str());
    send_console();
    lock_listing(file, true);
}

}  // namespace

step_result<listing_file> read_listing(const std::string& given, listing_use how) {
    listing_file listing;
    say_when_interrupted("vek_packer: interrupted; nothing was changed.\n");
    // Its folder, which is the archive's, is opened once; every later step there goes through it.
    listing.folder_path = std::string(folder_of(given));
    listing.in = open_folder(listing.folder_path);
    listing.folder_shown = shown_folder(listing.folder_path);
    // The archive and the member folder are named after its long name where a short one was
    // given (Windows), as "PACKAG~1.QOR" is for "package listing.QOR".
    listing.name = long_name(listing.in, given.substr(listing.folder_path.size()));
    listing.path = listing.folder_shown + listing.name;
    // Redirected output shows every letter of the paths (Windows: in UTF-8 where the code page
    // lacks one of them), decided before any of them is shown.
    names_are_utf8(!listed_form_of(listing.path));
    const std::string& path = listing.path;
    const std::optional<std::string> stem = listing_stem(path);
    std::string open_error;
    listing.file.reset(open_for_reading(listing.in, listing.name, &open_error));
    const owned_fd& file = listing.file;
    const std::int64_t size = file.get() < 0 ? -1 : regular_file_size(file.get());
    if (stem) {
        listing.archive_path = *stem + ".VEK";
        listing.member_folder = *stem;
        listing.stem_name = stem->substr(listing.folder_shown.size());
        if (how == listing_use::to_pack && size >= 0) take_turn(listing);
        // What earlier runs left goes first, whatever becomes of this one.
        const std::string archive_name = listing.stem_name + ".VEK";
        if (how == listing_use::to_pack) put_back_previous_archive(listing.in, archive_name);
        listing.archive = find_target(listing.in, archive_name);
        if (how == listing_use::to_pack) remove_leftover_temporaries(listing.archive);
    }
    if (size < 0 && is_folder(listing.in, listing.name)) return given_a_folder(path);
    if (size < 0) {
        return failed("Unable to open \"%s\"%s.\n", path.c_str(),
                      because(file.get() < 0 ? open_error : "it is not a regular file").c_str());
    }
    if (size >= 0 && brought_in_by_another_name(listing.in, ".", file.get()))
        return run_error(second_name_refused(path));
    if (size > largest_field_value) {
        return failed("\"%s\" names too many members for a VEK archive.\n", path.c_str());
    }
    listing.bytes.reset(new char[static_cast<std::size_t>(size) + 1]);
    if (read_up_to(file.get(), listing.bytes.get(), size) != size) {
        return failed("Unable to read \"%s\"%s.\n", path.c_str(),
                      because(last_error_text()).c_str());
    }
    const std::string_view bytes(listing.bytes.get(), static_cast<std::size_t>(size));
    // Names saved as UTF-8 (marked, or unmarked and well-formed) are shown in UTF-8 where the
    // console's text goes to a file or a pipe.
    const std::optional<std::size_t> text_start = listing_text_start(bytes);
    listing.text_is_utf8 = text_start && (*text_start > 0 || is_utf8_past_ascii(bytes));
    if (listing.text_is_utf8) names_are_utf8(true);
    if (stem && same_file(listing.in, listing.name, listing.stem_name + ".VEK")) {
        return failed("The archive \"%s\" would replace the listing itself.\n",
                      listing.archive_path.c_str());
    }
    say_unless_quiet("\n- %s opened with success.\n", path.c_str());
    if (!stem) return no_archive_name(listing);
    if (!text_start) {
        return failed("\"%s\" is %s text; a listing must be 8-bit text.\n", path.c_str(),
                      is_utf32(bytes) ? "UTF-32" : "UTF-16");
    }
    listing.utf8 = *text_start > 0;
    listing.text = bytes.substr(*text_start);
    if (has_only_cr_line_ends(listing.text)) {
        return failed(
            "\"%s\" ends its lines in CR alone (old Mac text); save it with CR LF or LF line "
            "ends.\n",
            path.c_str());
    }
    return listing;
}

void end_turn(listing_file& listing) { listing.file.reset(); }

}  // namespace vek
