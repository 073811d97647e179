// vek_packer: packs the member files a QOR listing names into one VEK archive.
//
// The run, top to bottom: banner, argument check, listing, archive path, index pass (names
// and the tables' size, before anything in the archive's folder is touched), data pass
// (members copied on 8-byte boundaries), then the header, name table and offset table, and
// the finish. The archive is written into a new temporary file beside it and renamed over
// the archive's file only once it is complete, so a failed run leaves any previous archive
// exactly as it was.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive_layout.h"
#include "file_access.h"
#include "packing_rules.h"

namespace {

// The temporary archive while the run writes it; removed by `fail`.
std::FILE* temporary_file = nullptr;
std::string temporary_path;
char archive_buffer[1 << 20];  // outlives `temporary_file`, which `fail` may close at any time
bool line_ends_with_ok = false;  // then an error line starts a line of its own

// Prints a console line, its paths as the console shows them, and flushes it.
void say_formatted(const char* format, va_list arguments) {
    va_list measuring;
    va_copy(measuring, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, measuring);
    va_end(measuring);
    std::string text(static_cast<std::size_t>(length > 0 ? length : 0) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, arguments);
    text.pop_back();
    vek::write_console(text);
    std::fflush(stdout);
}

void say(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    say_formatted(format, arguments);
    va_end(arguments);
}

// Prints the one "ERROR: " line, removes the temporary archive and ends the run.
[[noreturn]] void fail(const char* format, ...) {
    std::fputs(line_ends_with_ok ? "\nERROR: " : "ERROR: ", stdout);
    va_list arguments;
    va_start(arguments, format);
    say_formatted(format, arguments);
    va_end(arguments);
    if (!temporary_path.empty()) vek::discard_temporary(temporary_file, temporary_path);
    std::exit(1);
}

// The members the data pass has opened ahead of the one it copies, in listing order: each
// one's path and descriptor (-1 where it could not be opened; its error comes in its turn).
using members_ahead = std::deque<std::pair<std::string, int>>;

// How many members are opened ahead, so that members not in the cache are on their way
// while earlier ones are copied.
constexpr std::size_t members_read_ahead = 16;

// Opens the members from `next` on until `ahead` holds the member to copy and the ones after
// it up to the read-ahead window, asking the system to start reading each. False once every
// member has been copied.
bool open_members_ahead(members_ahead& ahead, const std::vector<std::string>& names,
                        std::size_t& next, const std::string& member_folder) {
    for (; next < names.size() && ahead.size() <= members_read_ahead; ++next) {
        // Names are stored as listed; a member is opened under its name's path form.
        const std::optional<std::string> name_as_path = vek::listed_name_as_path(names[next]);
        std::string path = vek::member_path(member_folder, name_as_path.value_or(names[next]));
        const int member = name_as_path ? vek::open_ahead(path) : -1;
        ahead.emplace_back(std::move(path), member);
    }
    return !ahead.empty();
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments = vek::command_line(argc, argv);
    say("\nVEK Packer\n----------\n"
        "Packs the files a QOR listing names into one VEK archive.\n\n");
    if (arguments.size() != 2) {
        say("Usage: vek_packer.exe <Input QOR file>\n"
            " Note: QOR file is created by vek_extractor.\n");
        return 1;
    }

    // The listing: a regular file, read whole with one open and one checked read. Each line
    // gives a record longer than the line, unless the line is cut short at a zero byte, so a
    // listing past the 32-bit limit is taken to name too many members and is not read at all.
    const std::string& listing_path = arguments[1];
    const int listing_file = vek::open_for_reading(listing_path);
    const std::int64_t listing_size =
        listing_file < 0 ? -1 : vek::regular_file_size(listing_file);
    if (listing_size < 0) fail("Unable to open \"%s\".\n", listing_path.c_str());
    if (listing_size > vek::largest_field_value) {
        fail("\"%s\" names too many members for a VEK archive.\n", listing_path.c_str());
    }
    const std::unique_ptr<char[]> listing_bytes(
        new (std::nothrow) char[static_cast<std::size_t>(listing_size) + 1]);
    if (!listing_bytes) fail("Not enough memory to read \"%s\".\n", listing_path.c_str());
    if (vek::read_up_to(listing_file, listing_bytes.get(), listing_size) != listing_size) {
        fail("Unable to open \"%s\".\n", listing_path.c_str());
    }
    vek::close_file(listing_file);
    const std::string_view listing(listing_bytes.get(), static_cast<std::size_t>(listing_size));
    say("\n- %s opened with success.\n", listing_path.c_str());

    // The archive and the member folder are named after the listing.
    const std::optional<std::string> stem = vek::listing_stem(listing_path);
    if (!stem) {
        fail("\"%s\" has no extension, so no archive name can be made from it.\n",
             listing_path.c_str());
    }
    const std::string archive_path = *stem + ".VEK";
    const std::string& member_folder = *stem;
    if (vek::same_file(listing_path, archive_path)) {
        fail("The archive \"%s\" would replace the listing itself.\n", archive_path.c_str());
    }
    const std::optional<std::size_t> text_start = vek::listing_text_start(listing);
    if (!text_start) {
        fail("\"%s\" is UTF-16 text; a listing must be 8-bit text.\n", listing_path.c_str());
    }

    // Index pass: each listing line becomes a member name. It only computes, so a listing
    // that is refused leaves the archive's folder untouched. The tables (the name table, then
    // one offset a member) must end within the 32-bit limit, as they grow.
    std::vector<std::string> names;
    std::int64_t name_table_end = vek::header_size;
    std::size_t line_number = 0;
    std::size_t listing_position = *text_start;
    for (std::string name;;) {
        const vek::listing_read read = vek::next_listing_name(listing, listing_position, name);
        ++line_number;
        if (read == vek::listing_read::end) break;
        if (read == vek::listing_read::line_too_long) {
            fail("Line %zu of \"%s\" is longer than %zu bytes.\n", line_number,
                 listing_path.c_str(), vek::longest_listing_line);
        }
        if (!vek::name_stays_inside(name)) {
            fail("\"%s\" (line %zu of \"%s\") points outside \"%s\"; refused.\n",
                 vek::listed_name_as_path(name).value_or(name).c_str(), line_number,
                 listing_path.c_str(), member_folder.c_str());
        }
        name_table_end += vek::record_size(static_cast<std::int64_t>(name.size()));
        names.push_back(std::move(name));
        const auto entry_count = static_cast<std::int64_t>(names.size());
        if (vek::member_start_after(name_table_end + vek::offset_entry_size * entry_count) >
            vek::largest_field_value) {
            fail("\"%s\" names too many members for a VEK archive.\n", listing_path.c_str());
        }
    }
    const std::int64_t offset_table_end =
        name_table_end + vek::offset_entry_size * static_cast<std::int64_t>(names.size());

    // The temporary archive goes beside the file it is to replace: the archive path's final
    // target where that is a symbolic link. What creating the archive would fail on (a
    // folder, a file this user may not write) is refused before any member is read.
    const std::string target = vek::final_target(archive_path);
    const vek::replace_check previous = vek::check_replace(target);
    if (previous == vek::replace_check::refused) {
        fail("Unable to open \"%s\".\n", archive_path.c_str());
    }
    // A previous archive is only given up once the new one is on disk, so that not even a
    // crash right after the rename loses it; with none there is nothing to lose, and the wait
    // for the disk is spared.
    const bool replacing = previous == vek::replace_check::replaceable;
    vek::remove_leftover_temporaries(target);
    temporary_file = vek::create_temporary(target, temporary_path);
    if (temporary_file == nullptr) fail("Unable to open \"%s\".\n", archive_path.c_str());
    if (replacing) vek::copy_permissions(target, temporary_file);
    // The buffer collects the tables and the small members, so that thousands of them cost a
    // few writes; large members are copied past it.
    std::setvbuf(temporary_file, archive_buffer, _IOFBF, sizeof archive_buffer);
    const auto must_write = [&archive_path](bool done) {
        if (!done) fail("Unable to write \"%s\".\n", archive_path.c_str());
    };

    // Data pass: each member on the next 8-byte boundary, in listing order, from the end of
    // the offset table on. The header and the tables are written last, once every record's
    // data offset and length are known.
    std::vector<std::int32_t> data_offsets, data_lengths;
    data_offsets.reserve(names.size());
    data_lengths.reserve(names.size());
    must_write(std::fseek(temporary_file, static_cast<long>(offset_table_end), SEEK_SET) == 0);
    std::int64_t position = offset_table_end;
    members_ahead ahead;
    std::size_t next_to_open = 0;
    while (open_members_ahead(ahead, names, next_to_open, member_folder)) {
        const auto [path, member] = std::move(ahead.front());
        ahead.pop_front();
        const std::int64_t data_offset = vek::member_start_after(position);
        say("\nWorking on %s... ", path.c_str());
        line_ends_with_ok = false;
        if (member < 0) fail("Unable to open \"%s\".\n", path.c_str());
        const std::int64_t size = vek::regular_file_size(member);
        if (size < 0) fail("Unable to open \"%s\".\n", path.c_str());
        if (size > vek::largest_field_value ||
            vek::member_start_after(data_offset + size) > vek::largest_field_value) {
            fail("\"%s\" is too large for a VEK archive.\n", path.c_str());
        }
        must_write(vek::write_member_padding(temporary_file, position));
        const vek::copy_result copied =
            vek::copy_to_archive(member, size, temporary_file, data_offset, replacing);
        vek::close_file(member);
        if (copied == vek::copy_result::read_short) fail("Error reading \"%s\"?\n", path.c_str());
        must_write(copied == vek::copy_result::copied);
        std::fputs("OK!", stdout);  // flushed with the next line: one console write a member
        line_ends_with_ok = true;
        data_offsets.push_back(static_cast<std::int32_t>(data_offset));
        data_lengths.push_back(static_cast<std::int32_t>(size));
        position = data_offset + size;
    }
    must_write(vek::write_member_padding(temporary_file, position));

    // Header, name table and offset table, now that every record can be written whole.
    must_write(std::fseek(temporary_file, 0, SEEK_SET) == 0);
    must_write(vek::write_header(temporary_file, static_cast<std::int32_t>(names.size()),
                                 static_cast<std::int32_t>(name_table_end - vek::header_size)));
    for (std::size_t i = 0; i < names.size(); ++i) {
        must_write(
            vek::write_entry_record(temporary_file, data_offsets[i], data_lengths[i], names[i]));
    }
    must_write(vek::write_offset_table(temporary_file, names));

    // Finish: on disk where it replaces a previous archive, closed, then renamed over it.
    std::fflush(stdout);  // the last "OK!" shows before the wait for the disk
    must_write(replacing ? vek::flush_to_disk(temporary_file) : (std::fflush(temporary_file) == 0));
    const bool replaced = vek::close_and_replace(temporary_file, temporary_path, target);
    temporary_file = nullptr;
    must_write(replaced);
    temporary_path.clear();
    say("\n\n- Everything went okay, %s should be correct.\n", archive_path.c_str());
    return 0;
}
