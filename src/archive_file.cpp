/*
 * Carries the archive from the checked target to the finished file. open_archive turns a bad
 * target away through archive_refused, then creates the temporary file and gives it its buffer.
 * Once the members are in, write_tables goes back to offset 0 and fills in the tables, and
 * complete_archive flushes the file, has it put in place and prints the closing lines. The steps
 * share the opened_archive and must run in that order, as the tables need each member's offset and
 * length. A failure comes back as a value holding its message.
 */
#include "archive_file.h"

#include <chrono>
#include <utility>

#include "archive_layout.h"
#include "console_rules.h"
#include "console_output.h"
#include "listing.h"
#include "messages.h"
#include "temporary_file.h"

namespace vek {

namespace {

// Used both by the check before any member is read and by the replacement at the end, so the user
// reads the same words whenever the file turns out to be held.
run_error in_use(const std::string& archive_path) {
    return failed("\"%s\" is in use by another program; close it and run again.\n",
                  archive_path.c_str());
}

// Collects the tables and the small members, so that thousands of them cost a few writes;
// large members are copied past it. It outlives the temporary archive's stream. One piece
// keeps each write short: while one is made, the run's thread takes no member, and the
// workers, who read ahead only so far, wait for it once they are that far.
char archive_buffer[archive_piece];

// When the program began, for the time its summary line gives: set before `main` runs.
const std::chrono::steady_clock::time_point run_began = std::chrono::steady_clock::now();

}  // namespace

// With no reason to give, the shorter sentence is used, so the message never ends in a bare colon.
run_error write_failure(const std::string& archive_path) {
    const std::string why = why_writing_failed();
    if (why.empty()) return failed("Unable to write \"%s\".\n", archive_path.c_str());
    return failed("Unable to write \"%s\": %s.\n", archive_path.c_str(), why.c_str());
}

// Opens and tests nothing itself: it only puts the check stored in the listing into words. The
// switch has no default, so a replace_check value added later without a case would drop out of it
// and count as allowed.
step_error archive_refused(const listing_file& listing) {
    const std::string& archive_path = listing.archive_path;
    const file_target& target = listing.archive;
    switch (target.check) {
    case replace_check::nothing_there:
    case replace_check::replaceable:
        break;
    case replace_check::refused:
        return failed("Unable to open \"%s\"%s.\n", archive_path.c_str(),
                      because(target.why).c_str());
    case replace_check::in_use:
        return in_use(archive_path);
    case replace_check::others_link:
        // A filled refused_link names a link on the way to the archive, so the message shows both;
        // when it is empty, the archive path itself is the link.
        if (!target.refused_link.empty()) {
            return failed(
                "\"%s\" leads through \"%s\", a symbolic link that another user made; it is "
                "not followed.\n",
                archive_path.c_str(), target.refused_link.c_str());
        }
        return failed("\"%s\" is a symbolic link that another user made; it is not followed.\n",
                      archive_path.c_str());
    case replace_check::others_file:
        return failed("\"%s\" belongs to another user in a shared folder; it is not replaced.\n",
                      archive_path.c_str());
    case replace_check::mount_point:
        return failed("\"%s\" has another file system mounted on it; it can't be replaced.\n",
                      archive_path.c_str());
    }
    // Only nothing_there and replaceable get here; an empty result means that the archive may be
    // created.
    return std::nullopt;
}

step_result<opened_archive> open_archive(const listing_file& listing) {
    if (step_error refused = archive_refused(listing)) return std::move(*refused);
    const std::string& archive_path = listing.archive_path;
    const file_target& target = listing.archive;
    const bool replacing = target.check == replace_check::replaceable;
    // Set before the temporary file exists, so that an interruption while the members are packed
    // is already told in the words that fit: an old archive left alone, or none made.
    say_when_interrupted(
        replacing ? text("vek_packer: interrupted; %s was left as it was.\n", archive_path.c_str())
                  : std::string("vek_packer: interrupted; no archive was made.\n"));
    std::FILE* const archive = create_temporary_file(target);
    if (archive == nullptr) {
        // Fetched before the strings below are built, as other work could change the system's last
        // error.
        const std::string why = last_error_text();
        // In the listing's own folder the message uses the form of the path kept for showing; a
        // target elsewhere, as through a link, is named by its own folder. An empty path is the
        // current folder, shown as ".".
        const std::string in =
            target.folder_path == listing.folder_path ? listing.folder_shown : target.folder_path;
        return failed("Unable to create the archive in \"%s\"%s.\n",
                      (in.empty() ? std::string(".") : in).c_str(), because(why).c_str());
    }
    // Done before any byte is written, so no part of the archive is ever in the file under other
    // permissions than these.
    if (!set_permissions(target, archive)) {
        return failed("Unable to open \"%s\"%s.\n", archive_path.c_str(),
                      because(last_error_text()).c_str());
    }
    if (replacing && target.an_archive && !target.takes_permissions) {
        say_always(
            "\n- \"%s\" belongs to another user who may have put it there; the new archive "
            "is made as any new file is, and is yours.\n",
            archive_path.c_str());
    }
    // The C library takes a buffer only before the first read, write or seek on a stream, so this
    // has to stay ahead of the return that hands the stream out.
    std::setvbuf(archive, archive_buffer, _IOFBF, sizeof archive_buffer);
    return opened_archive{archive, replacing, archive_path};
}

// Records collect in one string that is written whenever it reaches 64 KiB. The data must hold an
// offset and a length for each name of the index, in the same order.
step_error write_tables(const member_index& index, const member_data& data,
                        const opened_archive& opened) {
    std::FILE* const archive = opened.file;
    // The seek also writes out member bytes still in the stream's buffer, so a full disk can show
    // up here.
    if (std::fseek(archive, 0, SEEK_SET) != 0) return write_failure(opened.path);
    constexpr std::size_t part_size = 64 << 10;
    std::string part;
    // A record is added only while the part is below 64 KiB, so it can pass that mark by one
    // record at most; with this room the records cause no reallocation.
    part.reserve(part_size + record_size(static_cast<std::int64_t>(longest_listing_line)));
    const auto write_part = [&] {
        const bool written = std::fwrite(part.data(), 1, part.size(), archive) == part.size();
        part.clear();
        return written;
    };
    // The end of the name table counts from the start of the file, its length from 16. One name of
    // 5 bytes makes a record of 12 + 5 + 1 = 18, padded to 20: the end is 36 and the length 20.
    append_header(part, static_cast<std::int32_t>(index.names.size()),
                  static_cast<std::int32_t>(index.name_table_end - header_size));
    for (std::size_t i = 0; i < index.names.size(); ++i) {
        append_entry_record(part, data.offsets[i], data.lengths[i], index.names[i]);
        if (part.size() >= part_size && !write_part()) return write_failure(opened.path);
    }
    // Joins whatever records are still unwritten, at 4 bytes a name. The last write is therefore
    // never empty: even a listing without names leaves the header to go out.
    append_offset_table(part, index.names);
    if (!write_part()) return write_failure(opened.path);
    return std::nullopt;
}

step_error complete_archive(listing_file& listing, const member_data& data,
                            const opened_archive& archive) {
    const bool replacing = archive.replacing;
    const std::string& archive_path = archive.path;
    if (!flush_console()) messages_lost(console_failure());  // before the wait for the disk
    if (!flush_to_disk(archive.file)) return write_failure(archive_path);
    when_complete_memory_tells(archive_path);
    // Built ahead, so that the callback has only to pass it on when the archive takes its place.
    const std::string interrupted_complete =
        text("vek_packer: interrupted; %s is complete.\n", archive_path.c_str());
    // The callback replaces the message set in open_archive, which would otherwise still say that
    // the old archive was left or that none was made.
    const replace_result replaced = complete_temporary_file(listing.archive, [&] {
        archive_is_complete();
        say_when_interrupted(interrupted_complete, true);
    });
    // Comes before the result is looked at, so the turn ends on each failure below as well as on
    // success.
    end_turn(listing);
    if (replaced == replace_result::in_use) return in_use(archive_path);
    if (replaced == replace_result::changed) {
        // The target is no longer what was found with the listing; whether an archive was there
        // then decides between "replaced" and "made".
        return failed(replacing
                          ? "\"%s\" was replaced by another program while packing; nothing was "
                            "changed.\n"
                          : "\"%s\" was made by another program while packing; nothing was "
                            "changed.\n",
                      archive_path.c_str());
    }
    if (replaced == replace_result::lost) {
        return failed(
            "\"%s\" was taken over by another program right after it was written; the new "
            "archive is not there.\n",
            archive_path.c_str());
    }
    if (replaced == replace_result::temporary_removed ||
        replaced == replace_result::temporary_replaced) {
        return failed(replaced == replace_result::temporary_removed
                          ? "The temporary file \"%s\" was removed by another program while "
                            "packing; nothing was changed.\n"
                          : "The temporary file \"%s\" was replaced by another program while "
                            "packing; nothing was changed.\n",
                      temporary_file_path().c_str());
    }
    // The new archive is there, yet the run ends as a failure, because the success line may only
    // claim what is on disk.
    if (replaced == replace_result::name_not_on_disk) {
        return failed(
            "\"%s\" is in its place, but the system could not say that its name is on disk%s; "
            "run again to be sure of it.\n",
            archive_path.c_str(), because(why_writing_failed()).c_str());
    }
    // Takes the results not named above, so it must stay after them. Past this line the archive is
    // in place, and what follows only adds notes.
    if (replaced != replace_result::replaced) return write_failure(archive_path);
    if (previous_archive_left()) {
        say_always(
            "\n- The previous \"%s\" was moved by another program as the new one took its "
            "place, and was left where it is.",
            archive_path.c_str());
    }
    tell_left_out(listing, data.left_out);
    if (const std::string left = folder_aside_left(); !left.empty()) {
        say_always("\n\n- The folder \"%s.", left.c_str());
    }
    if (others_may_rename_in(listing.archive)) {
        const std::string& in = listing.archive.folder_path;
        say_always(
            "\n\n- Other users may rename what is in \"%s\": \"%s\" is the new archive now, "
            "but any of them may move it at any time.",
            (in.empty() ? std::string(".") : in).c_str(), archive_path.c_str());
    }
    std::int64_t bytes = 0;
    for (const std::int32_t length : data.lengths) bytes += length;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - run_began);
    say_unless_quiet("\n\n- %s.", run_summary(data.lengths.size(), bytes, took.count()).c_str());
    // The result is checked because this line alone tells the user that the run succeeded; if it
    // can't be shown, the loss is reported together with the archive's path.
    if (!said_at_once("\n\n- Everything went okay, %s should be correct.\n",
                      archive_path.c_str())) {
        messages_lost(console_failure(), console_safe(archive_path));
    }
    told_output_closed(text("%s is complete.\n", archive_path.c_str()));
    keep_window_open();
    return std::nullopt;
}

}  // namespace vek
