#include "data_pass.h"

#include <memory>
#include <utility>

#include "archive_layout.h"
#include "console_output.h"
#include "member_pass.h"
#include "messages.h"

namespace vek {

namespace {

run_error changed_while_read(const member_pass& pass) {
    return failed("\"%s\" changed while it was read; run again once it is written.\n",
                  pass.path.c_str());
}

}  // namespace

step_result<member_data> copy_members(const listing_file& listing, const member_index& index,
                                      const opened_archive& opened) {
    std::FILE* const archive = opened.file;
    const std::string& archive_path = opened.path;
    member_data data;
    data.offsets.reserve(index.names.size());
    data.lengths.reserve(index.names.size());
    if (std::fseek(archive, static_cast<long>(index.offset_table_end), SEEK_SET) != 0)
        return write_failure(archive_path);
    std::int64_t position = index.offset_table_end;
    member_pass pass(listing, index);
    if (!pass.entries.empty()) {
        if (step_error error = without_member_folder(pass, {})) return *error;
    }
    files_left_out left_out(listing, index, pass.members);
    if (const std::string told = from_here_line(index, listing.path); !told.empty())
        say_unless_quiet("\n- %s\n", told.c_str());
    const copy_progress progress = output_is_terminal() && !is_quiet() ? show_progress : nullptr;
    const opened_member& member = pass.member;
    while (next_member(pass)) {
        const std::int64_t data_offset = member_start_after(position);
        say_unless_quiet("\nWorking on %s... ", pass.path.c_str());
        line_ends_with_ok(false);
        const file_version version = member.version;
        const std::int64_t size = version.size;
        run_problem problem;
        const member_check check = check_member(pass, data_offset, problem);
        if (check != member_check::fits) {
            member_tally tally = tally_from(position);
            tally_member(tally, check, member.fd >= 0 ? size : -1, std::move(problem));
            return every_problem_from(pass, std::move(tally), left_out);
        }
        if (!write_member_padding(archive, position)) return write_failure(archive_path);
        // A large member's copy takes a while: its line shows before it starts.
        if (size >= copied_alone_from && !flush_console()) messages_lost(console_failure());
        // A small member's bytes are there already where the reader read them ahead.
        copy_result copied = copy_result::copied;
        if (member.bytes != nullptr) {
            if (!write_through(archive, member.bytes, static_cast<std::size_t>(size),
                               data_offset)) {
                copied = copy_result::write_failed;
            }
        } else if (member.read_failed) {
            copied = copy_result::read_short;
        } else {
            copied =
                copy_to_archive(member.fd, size, archive, data_offset, opened.replacing, progress);
        }
        if (copied == copy_result::write_failed) {
            const run_error failed = write_failure(archive_path);
            erase_progress();
            return failed;
        }
        erase_progress();
        // A member that yields fewer bytes than its size is told as changed where it was
        // cut short meanwhile (another program writing it), else as a read that failed.
        if (copied == copy_result::read_short && size >= copied_alone_from &&
            regular_file_version(member.fd) != version) {
            return changed_while_read(pass);
        }
        if (copied == copy_result::read_short)
            return failed("Error reading \"%s\"?\n", pass.path.c_str());
        // A large member written to while it was copied would be stored half old, half new.
        // A small one is taken in one read, and looking again would cost each of thousands of
        // members a system call.
        if (size >= copied_alone_from && regular_file_version(member.fd) != version)
            return changed_while_read(pass);
        say_unless_quiet("OK!");
        line_ends_with_ok(true);
        data.offsets.push_back(static_cast<std::int32_t>(data_offset));
        data.lengths.push_back(static_cast<std::int32_t>(size));
        position = data_offset + size;
    }
    // The reader lets go of every member's descriptor at the end of the pass.
    pass.reader.reset();
    data.left_out = left_out.wait();
    if (!write_member_padding(archive, position)) return write_failure(archive_path);
    return data;
}

}  // namespace vek
