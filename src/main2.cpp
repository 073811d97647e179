// vek_packer: packs the member files a QOR listing names into one VEK archive.
//
// The run, top to bottom: banner, argument check, listing, archive path, index pass (names
// and the tables' size, before anything in the archive's folder is touched), data pass
// (members copied on 8-byte boundaries), then the header, name table and offset table, and
// the finish. The archive is written into a new temporary file beside it and renamed over
// the archive's file only once it is complete, so a failed run leaves any previous archive
// exactly as it was.
#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive_layout.h"
#include "file_access.h"
#include "member_reader.h"
#include "console.h"
#include "listing.h"
#include "paths.h"

namespace {

// The temporary archive while the run writes it; removed by `fail`. Its name stays empty
// while the file has none.
std::FILE* temporary_file = nullptr;
std::string temporary_name;
const vek::archive_target* temporary_target = nullptr;  // where it is, once it exists
char archive_buffer[1 << 20];  // outlives `temporary_file`, which `fail` may close at any time
bool line_ends_with_ok = false;  // then an error line starts a line of its own

// Set aside at the start and given back when memory runs out, so that the run can still say
// so and remove what it made.
char* memory_reserve = nullptr;
const char* listing_argument = "";
bool listing_is_utf8 = false;  // it starts with the UTF-8 mark

// Console text from a format that takes "%s" for a name or path, shown console-safe, "%zu"
// for a count and "%%" for a percent sign.
std::string console_text(const char* format, va_list arguments) {
    std::string text;
    for (const char* c = format; *c != '\0'; ++c) {
        if (*c != '%') {
            text.push_back(*c);
        } else if (c[1] == 's') {
            text += vek::console_safe(va_arg(arguments, const char*));
            ++c;
        } else if (c[1] == 'z' && c[2] == 'u') {
            text += std::to_string(va_arg(arguments, std::size_t));
            c += 2;
        } else if (c[1] != '\0') {
            text.push_back(*++c);
        }
    }
    return text;
}

// Removes the temporary archive, once. Where it could not be removed: the sentence that says
// so, for the line that ends the run.
std::string discard_temporary() {
    if (temporary_target == nullptr) return "";
    const vek::archive_target& target = *temporary_target;
    temporary_target = nullptr;
    if (vek::discard_temporary(temporary_file, temporary_name, target)) return "";
    const std::string why = vek::last_error_text();
    return " The temporary file \"" + vek::console_safe(target.in.path + temporary_name) +
           "\" could not be removed" + (why.empty() ? "" : ": " + why) + ".";
}

// Prints console text and flushes it; false when the console can't be written.
bool show(const std::string& text) {
    return vek::write_console(text) && vek::flush_console();
}

// Collects console text, which the console layer writes at its pace.
bool print(const char* format, va_list arguments) {
    return vek::write_console(console_text(format, arguments));
}

// A console that can't be written ends the run as a closed pipe does: what the run made is
// removed, one line on standard error says why, and the status is 1.
[[noreturn]] void messages_lost(const std::string& why, const std::string& archive_made = "") {
    const std::string left = discard_temporary();
    vek::write_error_console("vek_packer: cannot write messages: " + why +
                             (archive_made.empty() ? "" : " (" + archive_made + " is complete)") +
                             left + "\n");
    std::exit(1);
}

// Prints console text and writes it out; false when the console can't be written (the
// success line, after which the run can only say so).
bool printed(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const bool shown = print(format, arguments) && vek::flush_console();
    va_end(arguments);
    return shown;
}

// Prints console text; a console that can't be written ends the run.
void say(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const bool shown = print(format, arguments);
    va_end(arguments);
    if (!shown) messages_lost(vek::last_error_text());
}

// Console text from a format, as `console_text` makes it.
std::string text(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::string made = console_text(format, arguments);
    va_end(arguments);
    return made;
}

// ": " and the system's reason, for an error line; empty where no reason is known.
std::string because(const std::string& why) { return why.empty() ? why : ": " + why; }

// A large member's progress at a terminal: the percentage copied, after its "Working on", is
// rewritten in place at most every 100 ms and erased before what follows, so that the line
// ends as it does in a file or a pipe.
std::size_t progress_shown = 0;  // the characters of the percentage now on the line
std::chrono::steady_clock::time_point progress_time;

void erase_progress() {
    if (progress_shown == 0) return;
    const std::string back(progress_shown, '\b');
    vek::write_console(back + std::string(progress_shown, ' ') + back);
    vek::flush_console();
    progress_shown = 0;
}

void show_progress(std::int64_t copied, std::int64_t size) {
    const auto now = std::chrono::steady_clock::now();
    if (progress_shown != 0 && now - progress_time < std::chrono::milliseconds(100)) return;
    progress_time = now;
    std::string percent = std::to_string(copied * 100 / size) + "%";
    const std::size_t width = std::max(percent.size(), progress_shown);
    percent.resize(width, ' ');
    vek::write_console(std::string(progress_shown, '\b') + percent);
    vek::flush_console();
    progress_shown = width;
}

// How many problems a run lists after the one of its "ERROR: " line.
constexpr std::size_t further_problems_shown = 20;

// Removes the temporary archive and ends the run with the first problem as its one "ERROR: "
// line (which says so where the temporary archive could not be removed), and each further
// one on a line of its own, so that one run tells them all.
[[noreturn]] void fail_with(const std::vector<std::string>& problems) {
    erase_progress();
    std::string shown = problems.front();
    const std::string left = discard_temporary();
    shown.insert(shown.empty() || shown.back() != '\n' ? shown.size() : shown.size() - 1, left);
    shown.insert(0, line_ends_with_ok ? "\nERROR: " : "ERROR: ");
    for (std::size_t i = 1; i < problems.size() && i <= further_problems_shown; ++i) {
        shown += "  " + problems[i];
    }
    if (problems.size() > further_problems_shown + 1) {
        // Three dots, which every code page a console may use has.
        shown += "  ... and " + std::to_string(problems.size() - further_problems_shown - 1) +
                 " more\n";
    }
    if (!show(shown)) messages_lost(vek::last_error_text());
    vek::keep_window_open();
    std::exit(1);
}

// Ends the run with one "ERROR: " line made from a format.
[[noreturn]] void fail(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const std::string problem = console_text(format, arguments);
    va_end(arguments);
    fail_with({problem});
}

// Wherever memory runs out, the run ends with its error line and leaves nothing behind.
[[noreturn]] void out_of_memory() {
    delete[] memory_reserve;
    memory_reserve = nullptr;
    fail("Not enough memory to pack \"%s\".\n", listing_argument);
}

// The name below the member folder that member `index` is opened under first, in the first
// path form of its listed name: the member's path as shown without the folder; empty where
// the listed name does not convert.
std::string name_in_folder(const std::vector<std::string>& names, std::size_t index,
                           const std::string& member_folder) {
    const std::vector<std::string> forms = vek::listed_name_paths(names[index], listing_is_utf8);
    if (forms.empty()) return std::string();
    return vek::member_path(member_folder, forms[0]).substr(member_folder.size() + 1);
}

// Hands over member `index` from `reader`, shown as `path`: where it is not found, tried
// under the further path forms of its listed name (Windows), and shown under the one it
// opened as. False after the last member.
bool next_member(vek::member_reader& reader, vek::opened_member& member, std::size_t index,
                 const std::vector<std::string>& names, const std::string& member_folder,
                 const vek::folder& members, std::string& path) {
    if (!reader.next(member)) return false;
    path = vek::member_path(member_folder, "") + member.name;
    if (member.fd >= 0) return true;
    const std::vector<std::string> forms = vek::listed_name_paths(names[index], listing_is_utf8);
    if (forms.empty()) {
        path = vek::member_path(member_folder, names[index]);
        member.why = "the name does not convert";
        return true;
    }
    // The system's reason for the first form, unless the member is a folder, which Windows
    // can't open as a file at all.
    std::string why = member.why;
    if (vek::is_folder(members, member.name)) why = "it is a folder";
    for (std::size_t form = 1; member.fd < 0 && member.not_found && form < forms.size(); ++form) {
        const std::string tried = vek::member_path(member_folder, forms[form]);
        reader.reopen_as(member, tried.substr(member_folder.size() + 1));
        if (member.fd >= 0) path = tried;
    }
    if (member.fd < 0) member.why = why;
    return true;
}

// What keeps the member open as `member` (its version `version`, or -1 and the reason `why`)
// from being packed at `data_offset`: the text of its error line, or empty.
std::string member_problem(const std::string& path, int member, const std::string& why,
                           const vek::file_version& version, std::int64_t data_offset) {
    if (member < 0) return text("Unable to open \"%s\"%s.\n", path.c_str(), because(why).c_str());
    if (version.size < 0) {
        return text("Unable to open \"%s\": %s.\n", path.c_str(),
                    version.is_folder ? "it is a folder" : "it is not a regular file");
    }
    if (version.size > vek::largest_field_value) {
        return text("\"%s\" is 2 GiB or more, too large for a VEK archive.\n", path.c_str());
    }
    if (vek::member_start_after(data_offset + version.size) > vek::largest_field_value) {
        return text("\"%s\" would make the archive 2 GiB or more, more than a VEK archive holds.\n",
                    path.c_str());
    }
    return "";
}

// After `first`, the problem of the member the data pass stopped at, looks at every member
// still to come without copying it and ends the run with the problems of all of them, each
// as if the members with problems were left out. The members are not read.
[[noreturn]] void fail_with_every_member(std::string first, vek::member_reader& reader,
                                         std::size_t index, const std::vector<std::string>& names,
                                         const std::string& member_folder,
                                         const vek::folder& members, std::int64_t position) {
    std::vector<std::string> problems = {std::move(first)};
    reader.stop_reading();
    vek::opened_member member;
    std::string path;
    for (; next_member(reader, member, index, names, member_folder, members, path); ++index) {
        const std::int64_t data_offset = vek::member_start_after(position);
        std::string problem = member_problem(path, member.fd, member.why, member.version, data_offset);
        if (problem.empty()) {
            position = data_offset + member.version.size;
        } else {
            problems.push_back(std::move(problem));
        }
    }
    fail_with(problems);
}

}  // namespace

int main(int argc, char** argv) {
    vek::open_standard_descriptors();
    memory_reserve = new char[64 << 10];
    std::set_new_handler(out_of_memory);
    const std::vector<std::string> arguments = vek::command_line(argc, argv);
    // The arguments that ask about the tool have no extension, so none of them could name a
    // listing the tool would pack.
    const std::string asked = arguments.size() == 2 ? arguments[1] : std::string();
    if (asked == "--version") {
        if (!printed("VEK Packer %s\n", VEK_PACKER_VERSION)) messages_lost(vek::last_error_text());
        vek::keep_window_open();
        return 0;
    }
    say("\nVEK Packer\n----------\n"
        "Packs the files a QOR listing names into one VEK archive.\n\n");
    const bool help = vek::asks_about_the_tool(asked);  // "--version" has had its answer
    if (arguments.size() != 2 || help) {
        if (!printed("Usage: %s <Input QOR file>\n"
                     " Note: QOR file is created by vek_extractor.\n"
                     " %s --help shows this text, %s --version the version.\n",
                     vek::program_name, vek::program_name, vek::program_name)) {
            messages_lost(vek::last_error_text());
        }
        vek::keep_window_open();
        return help ? 0 : 1;
    }

    // The listing: a regular file, read whole with one open and one checked read. Each line
    // gives a record longer than the line, unless the line is cut short at a zero byte, so a
    // listing past the 32-bit limit is taken to name too many members and is not read at all.
    const std::string& listing_path = arguments[1];
    listing_argument = listing_path.c_str();
    vek::say_when_interrupted("vek_packer: interrupted; nothing was changed.\n");
    // Its folder, which is the archive's, is opened once; every later step there goes through it.
    const std::string listing_folder_path(vek::folder_of(listing_path));
    const std::string listing_name = listing_path.substr(listing_folder_path.size());
    const vek::folder listing_folder = vek::open_folder(listing_folder_path);
    const int listing_file = vek::open_for_reading(listing_folder, listing_name);
    const std::string listing_error = listing_file < 0 ? vek::last_error_text() : "";
    const std::int64_t listing_size =
        listing_file < 0 ? -1 : vek::regular_file_size(listing_file);
    if (listing_size < 0 && vek::is_folder(listing_folder, listing_name)) {
        // The member folder given instead of its listing, as "pack" or "pack/".
        std::string folder = listing_path;
        while (folder.size() > 1 && vek::is_path_separator(folder.back())) folder.pop_back();
        if (vek::listing_stem(folder)) fail("\"%s\" is a folder; give a QOR listing.\n", listing_path.c_str());
        fail("\"%s\" is a folder; give its listing, such as \"%s.QOR\".\n", listing_path.c_str(),
             folder.c_str());
    }
    if (listing_size < 0) {
        fail("Unable to open \"%s\"%s.\n", listing_path.c_str(),
             because(listing_file < 0 ? listing_error : "it is not a regular file").c_str());
    }
    if (listing_size > vek::largest_field_value) {
        fail("\"%s\" names too many members for a VEK archive.\n", listing_path.c_str());
    }
    const std::unique_ptr<char[]> listing_bytes(new char[static_cast<std::size_t>(listing_size) + 1]);
    if (vek::read_up_to(listing_file, listing_bytes.get(), listing_size) != listing_size) {
        fail("Unable to read \"%s\"%s.\n", listing_path.c_str(), because(vek::last_error_text()).c_str());
    }
    vek::close_file(listing_file);
    const std::string_view listing(listing_bytes.get(), static_cast<std::size_t>(listing_size));
    say("\n- %s opened with success.\n", listing_path.c_str());

    // The archive and the member folder are named after the listing.
    const std::optional<std::string> stem = vek::listing_stem(listing_path);
    if (!stem) {
        const std::size_t dot = listing_name.rfind('.');
        if (dot != std::string::npos && dot > 0) {  // "..QOR": the stem would be "." itself
            fail("\"%s\" would name its member folder \"%s\", which is no folder of its own; "
                 "rename the listing.\n",
                 listing_path.c_str(), (listing_folder_path + listing_name.substr(0, dot)).c_str());
        }
        fail("\"%s\" has no extension, so no archive name can be made from it.\n",
             listing_path.c_str());
    }
    const std::string archive_path = *stem + ".VEK";
    const std::string& member_folder = *stem;
    const std::string stem_name = stem->substr(listing_folder_path.size());
    if (vek::same_file(listing_folder, listing_name, stem_name + ".VEK")) {
        fail("The archive \"%s\" would replace the listing itself.\n", archive_path.c_str());
    }
    const std::optional<std::size_t> text_start = vek::listing_text_start(listing);
    if (!text_start) {
        fail("\"%s\" is UTF-16 text; a listing must be 8-bit text.\n", listing_path.c_str());
    }

    // Index pass: each listing line becomes a member name. It only computes, so a listing
    // that is refused leaves the archive's folder untouched. The tables (the name table, then
    // one offset a member) must end within the 32-bit limit, as they grow.
    // Every line gives a name, so every line takes a record of at least 16 bytes and an
    // offset: a listing of too many lines is refused before its names are taken.
    listing_is_utf8 = *text_start > 0;
    const std::string_view lines = listing.substr(*text_start);
    const auto line_count = static_cast<std::int64_t>(
        std::count(lines.begin(), lines.end(), '\n') + (!lines.empty() && lines.back() != '\n'));
    if (vek::member_start_after(vek::header_size + (vek::record_size(0) + vek::offset_entry_size) *
                                                       line_count) > vek::largest_field_value) {
        fail("\"%s\" names too many members for a VEK archive.\n", listing_path.c_str());
    }
    std::vector<std::string> names;
    names.reserve(static_cast<std::size_t>(line_count));
    std::int64_t name_table_end = vek::header_size;
    std::size_t line_number = 0;
    std::size_t listing_position = *text_start;
    // Every line that can't name a member is told, not only the first.
    std::vector<std::string> problems;
    for (std::string name;;) {
        const vek::listing_read read = vek::next_listing_name(listing, listing_position, name);
        ++line_number;
        if (read == vek::listing_read::end) break;
        if (read == vek::listing_read::line_too_long) {
            problems.push_back(text("Line %zu of \"%s\" is longer than %zu bytes.\n", line_number,
                                    listing_path.c_str(), vek::longest_listing_line));
            const std::size_t lf = listing.find('\n', listing_position);
            listing_position = lf == std::string_view::npos ? listing.size() : lf + 1;
            continue;
        }
        // The name is checked in every form it may be opened under (on Windows, converted
        // from the ANSI code page, where a letter's second byte may be the byte of '\\', or
        // from UTF-8).
        const std::vector<std::string> forms = vek::listed_name_paths(name, listing_is_utf8);
        const auto outside = std::find_if(forms.begin(), forms.end(), [](const std::string& form) {
            return !vek::name_stays_inside(form);
        });
        if (name.empty()) {
            problems.push_back(text("Line %zu of \"%s\" is blank; a member needs a name.\n",
                                    line_number, listing_path.c_str()));
        } else if (outside != forms.end() || (forms.empty() && !vek::name_stays_inside(name))) {
            problems.push_back(text("\"%s\" (line %zu of \"%s\") points outside \"%s\"; refused.\n",
                                    outside != forms.end() ? outside->c_str() : name.c_str(),
                                    line_number, listing_path.c_str(), member_folder.c_str()));
        }
        name_table_end += vek::record_size(static_cast<std::int64_t>(name.size()));
        names.push_back(std::move(name));
        const auto entry_count = static_cast<std::int64_t>(names.size());
        if (vek::member_start_after(name_table_end + vek::offset_entry_size * entry_count) >
            vek::largest_field_value) {
            fail("\"%s\" names too many members for a VEK archive.\n", listing_path.c_str());
        }
    }
    if (!problems.empty()) fail_with(problems);
    const std::int64_t offset_table_end =
        name_table_end + vek::offset_entry_size * static_cast<std::int64_t>(names.size());

    // The temporary archive goes beside the file it is to replace: the archive path's final
    // target where that is a symbolic link. What creating or replacing the archive would fail
    // on, or should not do, is refused before any member is read.
    const vek::archive_target target = vek::find_archive(listing_folder, stem_name + ".VEK");
    const char* const in_use = "\"%s\" is in use by another program; close it and run again.\n";
    switch (target.check) {
    case vek::replace_check::nothing_there:
    case vek::replace_check::replaceable:
        break;
    case vek::replace_check::refused:
        fail("Unable to open \"%s\"%s.\n", archive_path.c_str(), because(target.why).c_str());
    case vek::replace_check::in_use:
        fail(in_use, archive_path.c_str());
    case vek::replace_check::others_link:
        fail("\"%s\" is a symbolic link that another user made; it is not followed.\n",
             archive_path.c_str());
    case vek::replace_check::others_file:
        fail("\"%s\" belongs to another user in a shared folder; it is not replaced.\n",
             archive_path.c_str());
    case vek::replace_check::mount_point:
        fail("\"%s\" has another file system mounted on it; it can't be replaced.\n",
             archive_path.c_str());
    }
    // A previous archive is only given up once the new one is on disk, so that not even a
    // crash right after the rename loses it; with none there is nothing to lose, and the wait
    // for the disk is spared.
    const bool replacing = target.check == vek::replace_check::replaceable;
    vek::say_when_interrupted(
        replacing ? text("vek_packer: interrupted; %s was left as it was.\n", archive_path.c_str())
                  : std::string("vek_packer: interrupted; no archive was made.\n"));
    vek::remove_leftover_temporaries(target);
    temporary_file = vek::create_temporary(target, temporary_name);
    if (temporary_file == nullptr) {
        fail("Unable to create the archive in \"%s\"%s.\n",
             (target.in.path.empty() ? std::string(".") : target.in.path).c_str(),
             because(vek::last_error_text()).c_str());
    }
    temporary_target = &target;
    if (!vek::set_permissions(target, temporary_file)) {
        fail("Unable to open \"%s\"%s.\n", archive_path.c_str(), because(vek::last_error_text()).c_str());
    }
    // The buffer collects the tables and the small members, so that thousands of them cost a
    // few writes; large members are copied past it.
    std::setvbuf(temporary_file, archive_buffer, _IOFBF, sizeof archive_buffer);
    const auto must_write = [&archive_path](bool done) {
        if (done) return;
        const std::string why = vek::last_error_text();
        if (why.empty()) fail("Unable to write \"%s\".\n", archive_path.c_str());
        fail("Unable to write \"%s\": %s.\n", archive_path.c_str(), why.c_str());
    };

    // Data pass: each member on the next 8-byte boundary, in listing order, from the end of
    // the offset table on. The header and the tables are written last, once every record's
    // data offset and length are known.
    std::vector<std::int32_t> data_offsets, data_lengths;
    data_offsets.reserve(names.size());
    data_lengths.reserve(names.size());
    must_write(std::fseek(temporary_file, static_cast<long>(offset_table_end), SEEK_SET) == 0);
    std::int64_t position = offset_table_end;
    const vek::folder members = vek::open_folder_in(listing_folder, stem_name);
    {  // the reader lets go of every member's descriptor at the end of the pass
        vek::member_reader reader(members, names.size(), [&names, &member_folder](std::size_t i) {
            return name_in_folder(names, i, member_folder);
        });
        const vek::copy_progress progress = vek::output_is_terminal() ? show_progress : nullptr;
        vek::opened_member member;
        std::string path;
        for (std::size_t index = 0;
             next_member(reader, member, index, names, member_folder, members, path); ++index) {
            const std::int64_t data_offset = vek::member_start_after(position);
            say("\nWorking on %s... ", path.c_str());
            line_ends_with_ok = false;
            const vek::file_version version = member.version;
            const std::int64_t size = version.size;
            std::string problem = member_problem(path, member.fd, member.why, version, data_offset);
            if (!problem.empty()) {
                fail_with_every_member(std::move(problem), reader, index + 1, names, member_folder,
                                       members, position);
            }
            must_write(vek::write_member_padding(temporary_file, position));
            // A large member's copy takes a while: its line shows before it starts.
            if (size >= vek::system_copy_from && !vek::flush_console()) {
                messages_lost(vek::last_error_text());
            }
            // A small member's bytes are there already where the reader read them ahead.
            const auto count = static_cast<std::size_t>(size);
            const vek::copy_result copied =
                member.bytes != nullptr
                    ? (std::fwrite(member.bytes, 1, count, temporary_file) == count
                           ? vek::copy_result::copied
                           : vek::copy_result::write_failed)
                : member.read_failed
                    ? vek::copy_result::read_short
                    : vek::copy_to_archive(member.fd, size, temporary_file, data_offset, replacing, progress);
            erase_progress();
            if (copied == vek::copy_result::read_short) fail("Error reading \"%s\"?\n", path.c_str());
            must_write(copied == vek::copy_result::copied);
            // A large member written to while it was copied would be stored half old, half new.
            // A small one is taken in one read, and looking again would cost each of thousands of
            // members a system call.
            if (size >= vek::system_copy_from && vek::regular_file_version(member.fd) != version) {
                fail("\"%s\" changed while it was read; run again once it is written.\n", path.c_str());
            }
            say("OK!");
            line_ends_with_ok = true;
            data_offsets.push_back(static_cast<std::int32_t>(data_offset));
            data_lengths.push_back(static_cast<std::int32_t>(size));
            position = data_offset + size;
        }
    }
    must_write(vek::write_member_padding(temporary_file, position));

    // Header, name table and offset table, now that every record can be written whole.
    must_write(std::fseek(temporary_file, 0, SEEK_SET) == 0);
    std::string tables;
    tables.reserve(static_cast<std::size_t>(offset_table_end));
    vek::append_header(tables, static_cast<std::int32_t>(names.size()),
                       static_cast<std::int32_t>(name_table_end - vek::header_size));
    for (std::size_t i = 0; i < names.size(); ++i) {
        vek::append_entry_record(tables, data_offsets[i], data_lengths[i], names[i]);
    }
    vek::append_offset_table(tables, names);
    must_write(std::fwrite(tables.data(), 1, tables.size(), temporary_file) == tables.size());

    // Finish: on disk where it replaces a previous archive, closed, then renamed over it.
    if (!vek::flush_console()) messages_lost(vek::last_error_text());  // before the wait for the disk
    must_write(replacing ? vek::flush_to_disk(temporary_file) : (std::fflush(temporary_file) == 0));
    const vek::replace_result replaced =
        vek::close_and_replace(temporary_file, temporary_name, target);
    temporary_file = nullptr;
    if (replaced == vek::replace_result::in_use) fail(in_use, archive_path.c_str());
    if (replaced == vek::replace_result::changed) {
        fail(replacing ? "\"%s\" was replaced by another program while packing; nothing was changed.\n"
                       : "\"%s\" was made by another program while packing; nothing was changed.\n",
             archive_path.c_str());
    }
    must_write(replaced == vek::replace_result::replaced);
    temporary_target = nullptr;
    vek::say_when_interrupted(text("vek_packer: interrupted; %s is complete.\n", archive_path.c_str()),
                              true);
    if (!printed("\n\n- Everything went okay, %s should be correct.\n", archive_path.c_str())) {
        messages_lost(vek::last_error_text(), vek::console_safe(archive_path));
    }
    vek::keep_window_open();
    return 0;
}
