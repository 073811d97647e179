// vek_packer: packs the member files a QOR listing names into one VEK archive.
//
// The run, top to bottom: the banner and the argument check, the listing, the index pass
// (names and the tables' size, before anything in the archive's folder is touched), the
// archive, the data pass (members copied on 8-byte boundaries), the header, name table and
// offset table, and the finish. The archive is written into a new temporary file beside it
// and renamed over the archive's file only once it is complete, so a failed run leaves any
// previous archive exactly as it was.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive_layout.h"
#include "console.h"
#include "console_output.h"
#include "ending_signals.h"
#include "file_access.h"
#include "listing.h"
#include "member_reader.h"
#include "messages.h"
#include "new_listing.h"
#include "paths.h"
#include "problems.h"
#include "temporary_archive.h"
#include "version.h"

namespace {

using vek::because;
using vek::fail;
using vek::say;
using vek::tell;
using vek::text;

// The listing, read whole, and the names made from its path.
struct listing_file {
    std::string path;          // as shown: its folder as `folder_shown`, then its name
    std::string folder_path;   // its folder as given: empty, or ending in a separator
    std::string folder_shown;  // that folder as a message shows it (see `shown_folder`)
    std::string name;          // its file name in that folder
    vek::folder folder;        // the folder, opened once: the archive's too
    std::unique_ptr<char[]> bytes;
    std::string_view text;      // its bytes after the UTF-8 mark, where it has one
    bool utf8 = false;          // it starts with the UTF-8 mark
    bool text_is_utf8 = false;  // that, or its text is well-formed UTF-8 with letters past ASCII
    std::string stem_name;      // the name the archive and the member folder take in the folder
    std::string member_folder;  // the member folder's path, as shown
    std::string archive_path;   // the archive's path, as shown
};

// The member names, in listing order (views of the listing's bytes, which stay in memory for
// the run), where the tables end, and the problems of the lines.
struct member_index {
    std::vector<std::string_view> names;
    std::vector<bool> sound;  // the name can be looked for below the member folder
    vek::problem_list problems;
    std::int64_t name_table_end = vek::header_size;
    std::int64_t offset_table_end = vek::header_size;
};

// The temporary archive the run writes, and what it is to replace.
struct opened_archive {
    std::FILE* file = nullptr;
    bool replacing = false;  // a previous archive is there
    std::string path;        // the archive's path, as shown
};

// Where each member's bytes went, and the files of the member folder no listed name names.
struct member_data {
    std::vector<std::int32_t> offsets, lengths;
    // The files and links below the member folder that the listing leaves out, in name order,
    // and how far the member folder was walked for them.
    std::vector<std::string> left_out, links_left_out;
    vek::walk_result walked = vek::walk_result::whole;
};

// The first `shown` of `names` joined for a line: "a, b, c", and how many more there are.
std::string first_names(const std::vector<std::string>& names, std::size_t shown = 10) {
    std::string joined;
    for (std::size_t i = 0; i < names.size() && i < shown; ++i) {
        joined += (i == 0 ? "" : ", ") + names[i];
    }
    if (names.size() > shown) joined += " and " + std::to_string(names.size() - shown) + " more";
    return joined;
}

// What the command line asks for: the listing to pack, or the folder to write a new listing
// for.
struct request {
    std::string path;
    bool new_listing = false;
};

// The banner, and the answer where the arguments ask about the tool or name no one path: the
// run's status then; empty where the run goes on with `asked`. An error of the arguments shows
// on standard error too, where that goes elsewhere, as every error line does.
std::optional<int> answer_the_arguments(const std::vector<vek::command_argument>& arguments,
                                        request& asked) {
    // The words that ask about the tool have no extension, so none of them could name a
    // listing the tool would pack; they ask only as the one word given.
    const bool one = arguments.size() == 2;
    const vek::option_word only = one && !arguments[1].pattern
                                      ? vek::option_named_by(arguments[1].word)
                                      : vek::option_word::none;
    if (only == vek::option_word::version) {
        if (!vek::printed("VEK Packer %s\n", VEK_PACKER_VERSION))
            vek::messages_lost(vek::last_error_text());
        vek::keep_window_open();
        return 0;
    }
    // The options, and the words that name paths: every other word, and all after "--".
    std::vector<const vek::command_argument*> paths;
    bool options_ended = false;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const vek::command_argument& word = arguments[i];
        const vek::option_word option = options_ended || word.pattern
                                            ? vek::option_word::none
                                            : vek::option_named_by(word.word);
        if (option == vek::option_word::end_of_options) {
            options_ended = true;
        } else if (option == vek::option_word::quiet) {
            vek::be_quiet();
        } else if (option == vek::option_word::new_listing) {
            asked.new_listing = true;
        } else {
            paths.push_back(&word);
        }
    }
    say("\nVEK Packer\n----------\n"
        "Packs the files a QOR listing names into one VEK archive.\n\n");
    const bool help = only == vek::option_word::help;
    const char* const wanted = asked.new_listing ? "folder" : "listing";
    std::string problem;  // the line before the usage text
    if (!help && paths.size() == 1 && !(paths[0]->word.empty() && !paths[0]->pattern)) {
        const vek::command_argument& given = *paths[0];
        if (given.names.size() == 1) {
            asked.path = given.names[0];
            return std::nullopt;
        }
        if (given.names.empty())
            fail("Unable to open \"%s\": no file matches.\n", given.word.c_str());
        problem = text("%s matches %zu %ss: %s; give one.\n", given.word.c_str(),
                       given.names.size(), wanted, first_names(given.names).c_str());
    } else if (!help && paths.size() == 1) {
        problem = text("No %s given: the argument is empty.\n", wanted);
    } else if (!help && paths.size() > 1) {
        std::vector<std::string> words;
        for (const vek::command_argument* path : paths) words.push_back(path->word);
        problem = text("%zu arguments given: %s; give one %s.\n", words.size(),
                       first_names(words).c_str(), wanted);
    } else if (!help && arguments.size() > 1) {
        problem = text("No %s given.\n", wanted);
    }
    const char* const program = vek::program_name;
    const std::string shown =
        problem +
        text(
            "Usage: %s <Input QOR file>\n"
            " Note: QOR file is created by vek_extractor.\n"
            " %s --new-listing <folder> writes a listing of every file below the folder.\n"
            " %s --quiet <Input QOR file> shows only problems and the last line.\n"
            " %s --help shows this text, %s --version the version.\n",
            program, program, program, program, program);
    if (!vek::write_console(shown) || !vek::flush_console())
        vek::messages_lost(vek::last_error_text());
    if (!help && vek::error_goes_elsewhere()) vek::write_error_console(shown);
    vek::keep_window_open();
    return help ? 0 : 1;
}

// The listing: a regular file, read whole with one open and one checked read, and the archive
// and member folder named after it. Each line gives a record longer than the line, unless the
// line is cut short at a zero byte, so a listing past the 32-bit limit is taken to name too
// many members and is not read at all.
listing_file read_listing(const std::string& given) {
    listing_file listing;
    vek::say_when_interrupted("vek_packer: interrupted; nothing was changed.\n");
    // Its folder, which is the archive's, is opened once; every later step there goes through it.
    listing.folder_path = std::string(vek::folder_of(given));
    listing.folder = vek::open_folder(listing.folder_path);
    listing.folder_shown = vek::shown_folder(listing.folder_path);
    // The archive and the member folder are named after its long name where a short one was
    // given (Windows), as "PACKAG~1.QOR" is for "package listing.QOR".
    listing.name = vek::long_name(listing.folder, given.substr(listing.folder_path.size()));
    listing.path = listing.folder_shown + listing.name;
    // Redirected output shows every letter of the paths (Windows: in UTF-8 where the code page
    // lacks one of them), decided before any of them is shown.
    vek::names_are_utf8(!vek::listed_form_of(listing.path));
    const std::string& path = listing.path;
    const std::optional<std::string> stem = vek::listing_stem(path);
    if (stem) {
        // What earlier runs left goes first, whatever becomes of this one.
        const std::string archive_name = stem->substr(listing.folder_shown.size()) + ".VEK";
        vek::put_back_previous_archive(listing.folder, archive_name);
        vek::clear_leftovers_of(listing.folder, archive_name);
    }
    std::string open_error;
    const int file = vek::open_for_reading(listing.folder, listing.name, &open_error);
    const std::int64_t size = file < 0 ? -1 : vek::regular_file_size(file);
    if (size < 0 && vek::is_folder(listing.folder, listing.name)) {
        // The member folder given instead of its listing, as "pack" or "pack/".
        std::string folder = path;
        while (folder.size() > 1 && vek::is_path_separator(folder.back())) folder.pop_back();
        // Its listing is suggested only where the tool would take that name: not for ".",
        // "..", or a folder whose name ends in a dot or a space, which Windows drops.
        const std::string folder_name = folder.substr(vek::folder_of(folder).size());
        const std::optional<std::string> suggested_stem = vek::listing_stem(folder + ".QOR");
        if (vek::listing_stem(folder) || !suggested_stem || *suggested_stem != folder ||
            folder_name.empty() || folder_name.back() == '.' || folder_name.back() == ' ') {
            fail("\"%s\" is a folder; give a QOR listing.\n", path.c_str());
        }
        fail("\"%s\" is a folder; give its listing, such as \"%s.QOR\".\n", path.c_str(),
             folder.c_str());
    }
    if (size < 0) {
        fail("Unable to open \"%s\"%s.\n", path.c_str(),
             because(file < 0 ? open_error : "it is not a regular file").c_str());
    }
    if (size > vek::largest_field_value) {
        fail("\"%s\" names too many members for a VEK archive.\n", path.c_str());
    }
    listing.bytes.reset(new char[static_cast<std::size_t>(size) + 1]);
    if (vek::read_up_to(file, listing.bytes.get(), size) != size) {
        fail("Unable to read \"%s\"%s.\n", path.c_str(), because(vek::last_error_text()).c_str());
    }
    vek::close_file(file);
    const std::string_view bytes(listing.bytes.get(), static_cast<std::size_t>(size));
    // Names saved as UTF-8 (marked, or unmarked and well-formed) are shown in UTF-8 where the
    // console's text goes to a file or a pipe.
    const std::optional<std::size_t> text_start = vek::listing_text_start(bytes);
    listing.text_is_utf8 = text_start && (*text_start > 0 || vek::is_utf8_past_ascii(bytes));
    if (listing.text_is_utf8) vek::names_are_utf8(true);
    if (stem) {
        listing.archive_path = *stem + ".VEK";
        listing.member_folder = *stem;
        listing.stem_name = stem->substr(listing.folder_shown.size());
        if (vek::same_file(listing.folder, listing.name, listing.stem_name + ".VEK")) {
            fail("The archive \"%s\" would replace the listing itself.\n",
                 listing.archive_path.c_str());
        }
    }
    say("\n- %s opened with success.\n", path.c_str());

    if (!stem) {
        const std::size_t dot = listing.name.rfind('.');
        if (dot != std::string::npos && dot > 0) {  // "..QOR": the stem would be "." itself
            fail(
                "\"%s\" would name its member folder \"%s\", which is no folder of its own; "
                "rename the listing.\n",
                path.c_str(), (listing.folder_shown + listing.name.substr(0, dot)).c_str());
        }
        if (dot == 0) {  // ".QOR"
            fail(
                "\"%s\" has no name before its extension, so no archive name can be made from "
                "it; name the listing, such as \"pack.QOR\".\n",
                path.c_str());
        }
        fail("\"%s\" has no extension, so no archive name can be made from it.\n", path.c_str());
    }
    if (!text_start) {
        fail("\"%s\" is %s text; a listing must be 8-bit text.\n", path.c_str(),
             vek::is_utf32(bytes) ? "UTF-32" : "UTF-16");
    }
    listing.utf8 = *text_start > 0;
    listing.text = bytes.substr(*text_start);
    if (vek::has_only_cr_line_ends(listing.text)) {
        fail(
            "\"%s\" ends its lines in CR alone (old Mac text); save it with CR LF or LF line "
            "ends.\n",
            path.c_str());
    }
    return listing;
}

// Index pass: each listing line becomes a member name. It only computes, so a listing that is
// refused leaves the archive's folder untouched. The tables (the name table, then one offset a
// member) must end within the 32-bit limit, as they grow; every line that can't name a member
// is kept as a problem, not only the first.
member_index index_names(const listing_file& listing) {
    const char* const path = listing.path.c_str();
    // Every line gives a name, so every line takes a record of at least 16 bytes and an
    // offset: a listing of too many lines is refused before its names are taken.
    const std::string_view lines = listing.text;
    const auto line_count = static_cast<std::int64_t>(std::count(lines.begin(), lines.end(), '\n') +
                                                      (!lines.empty() && lines.back() != '\n'));
    if (vek::member_start_after(vek::header_size + (vek::record_size(0) + vek::offset_entry_size) *
                                                       line_count) > vek::largest_field_value) {
        fail("\"%s\" names too many members for a VEK archive.\n", path);
    }
    member_index index;
    index.names.reserve(static_cast<std::size_t>(line_count));
    std::size_t line_number = 0;
    std::size_t position = 0;
    const auto add_problem = [&index](std::string problem) {
        index.problems.push_back({index.names.size(), std::move(problem), "", "", 0, ""});
    };
    for (std::string_view name;;) {
        const vek::listing_read read = vek::next_listing_name(lines, position, name);
        ++line_number;
        if (read == vek::listing_read::end) break;
        if (read == vek::listing_read::line_too_long) {
            add_problem(text("Line %zu of \"%s\" is longer than %zu bytes.\n", line_number, path,
                             vek::longest_listing_line));
            const std::size_t lf = lines.find('\n', position);
            position = lf == std::string_view::npos ? lines.size() : lf + 1;
            continue;
        }
        // The name is checked in every form it may be opened under (on Windows, converted
        // from the ANSI code page, where a letter's second byte may be the byte of '\\', or
        // from UTF-8).
        const std::vector<std::string> forms = vek::listed_name_paths(name, listing.utf8);
        // The first form (the name itself where none converts) that fails `test`, or null.
        const std::string as_listed(forms.empty() ? name : std::string_view());
        const auto failing = [&forms, &as_listed](auto test) -> const std::string* {
            for (const std::string& form : forms) {
                if (test(form)) return &form;
            }
            return forms.empty() && test(as_listed) ? &as_listed : nullptr;
        };
        // The name as a line shows it: in the letters it was typed in, the UTF-8 form where
        // the listing's text is UTF-8, else the code page's.
        const std::string shown(listing.text_is_utf8 || forms.empty() ? name : forms.front());
        const std::string* odd = nullptr;
        std::string device;
        const std::size_t problems_before = index.problems.size();
        if (name.empty()) {
            add_problem(
                text("Line %zu of \"%s\" is blank; a member needs a name.\n", line_number, path));
        } else if (name == "\x1A" && position == lines.size()) {
            add_problem(
                text("Line %zu of \"%s\" is a Ctrl-Z, the end mark of old DOS text, not a "
                     "member's name; remove it.\n",
                     line_number, path));
        } else if (vek::name_holds_a_cr(name)) {
            add_problem(
                text("Line %zu of \"%s\" holds a CR inside it, as where some lines end in "
                     "CR alone; save the listing with CR LF or LF line ends.\n",
                     line_number, path));
        } else if ((odd = failing(
                        [](const std::string& form) { return !vek::name_stays_inside(form); }))) {
            add_problem(text("\"%s\" (line %zu of \"%s\") points outside \"%s\"; refused.\n",
                             shown.c_str(), line_number, path, listing.member_folder.c_str()));
        } else if ((odd = failing(vek::name_ends_a_part_in_space_or_dot))) {
            add_problem(
                text("\"%s\" (line %zu of \"%s\") has a part that ends in a space or a "
                     "dot, which Windows drops when it opens a file; refused.\n",
                     shown.c_str(), line_number, path));
        } else if ((odd = failing([&device](const std::string& form) {
                        device = vek::device_named_by(form);
                        return !device.empty();
                    }))) {
            add_problem(
                text("\"%s\" (line %zu of \"%s\") names the system's device %s, not "
                     "a file; refused.\n",
                     shown.c_str(), line_number, path, device.c_str()));
        }
        index.sound.push_back(index.problems.size() == problems_before);
        index.name_table_end += vek::record_size(static_cast<std::int64_t>(name.size()));
        index.names.push_back(name);
        const auto entry_count = static_cast<std::int64_t>(index.names.size());
        if (vek::member_start_after(index.name_table_end + vek::offset_entry_size * entry_count) >
            vek::largest_field_value) {
            fail("\"%s\" names too many members for a VEK archive.\n", path);
        }
    }
    index.offset_table_end = index.name_table_end +
                             vek::offset_entry_size * static_cast<std::int64_t>(index.names.size());
    return index;
}

[[noreturn]] void fail_in_use(const std::string& archive_path) {
    fail("\"%s\" is in use by another program; close it and run again.\n", archive_path.c_str());
}

// Ends the run with the write error of the archive unless `done`.
void must_write(bool done, const std::string& archive_path) {
    if (done) return;
    const std::string why = vek::why_writing_failed();
    if (why.empty()) fail("Unable to write \"%s\".\n", archive_path.c_str());
    fail("Unable to write \"%s\": %s.\n", archive_path.c_str(), why.c_str());
}

// Collects the tables and the small members, so that thousands of them cost a few writes;
// large members are copied past it. It outlives the temporary archive's stream. One piece
// keeps each write short: while one is made, the run's thread takes no member, and the
// workers, who read ahead only so far, wait for it once they are that far (with writes of
// 1 MiB three workers went to sleep about 120 times in a 20k member run, with 128 KiB 10 to
// 20 times).
char archive_buffer[vek::archive_piece];

// The archive: the file the archive path names is found and checked, and the temporary
// archive is created beside it (beside the final target where the path is a symbolic link).
// What creating or replacing the archive would fail on, or should not do, is refused here,
// before any member is read.
opened_archive open_archive(const listing_file& listing) {
    const std::string& archive_path = listing.archive_path;
    const vek::archive_target target =
        vek::find_archive(listing.folder, listing.stem_name + ".VEK");
    switch (target.check) {
    case vek::replace_check::nothing_there:
    case vek::replace_check::replaceable:
        break;
    case vek::replace_check::refused:
        fail("Unable to open \"%s\"%s.\n", archive_path.c_str(), because(target.why).c_str());
    case vek::replace_check::in_use:
        fail_in_use(archive_path);
    case vek::replace_check::others_link:
        if (!target.refused_link.empty()) {
            fail(
                "\"%s\" leads through \"%s\", a symbolic link that another user made; it is "
                "not followed.\n",
                archive_path.c_str(), target.refused_link.c_str());
        }
        fail("\"%s\" is a symbolic link that another user made; it is not followed.\n",
             archive_path.c_str());
    case vek::replace_check::others_file:
        fail("\"%s\" belongs to another user in a shared folder; it is not replaced.\n",
             archive_path.c_str());
    case vek::replace_check::mount_point:
        fail("\"%s\" has another file system mounted on it; it can't be replaced.\n",
             archive_path.c_str());
    }
    const bool replacing = target.check == vek::replace_check::replaceable;
    vek::say_when_interrupted(
        replacing ? text("vek_packer: interrupted; %s was left as it was.\n", archive_path.c_str())
                  : std::string("vek_packer: interrupted; no archive was made.\n"));
    std::FILE* const archive = vek::create_temporary_archive(target);
    if (archive == nullptr) {
        const std::string in =
            target.in.path == listing.folder_path ? listing.folder_shown : target.in.path;
        fail("Unable to create the archive in \"%s\"%s.\n",
             (in.empty() ? std::string(".") : in).c_str(), because(vek::last_error_text()).c_str());
    }
    if (!vek::set_permissions(target, archive)) {
        fail("Unable to open \"%s\"%s.\n", archive_path.c_str(),
             because(vek::last_error_text()).c_str());
    }
    if (replacing && target.an_archive && !target.takes_permissions) {
        tell(
            "\n- \"%s\" belongs to another user who may have put it there; the new archive "
            "is made as any new file is, and is yours.\n",
            archive_path.c_str());
    }
    std::setvbuf(archive, archive_buffer, _IOFBF, sizeof archive_buffer);
    return {archive, replacing, archive_path};
}

// The name below the member folder that the member listed as `name` is opened under first,
// in the first path form of its listed name: the member's path as shown without the folder;
// empty where the listed name does not convert.
std::string name_in_folder(const listing_file& listing, std::string_view name) {
    const std::vector<std::string> forms = vek::listed_name_paths(name, listing.utf8);
    if (forms.empty()) return std::string();
    return vek::member_path(listing.member_folder, forms[0])
        .substr(listing.member_folder.size() + 1);
}

// The members as a pass goes through them, in listing order: the entries of the listing it
// looks at (those whose names can be looked for), the member folder and the reader that
// opens them, and the member it handed over last.
struct member_pass {
    const listing_file& listing;
    const member_index& index;
    vek::folder members;
    // The listing entry of each member looked at; the listing holds fewer than 2^31 lines.
    std::vector<std::uint32_t> entries;
    std::unique_ptr<vek::member_reader> reader;
    const std::string shown_folder;  // the member folder as paths below it are shown
    std::size_t next = 0;            // in `entries`
    std::size_t entry = 0;           // the listing entry of the member handed over last
    vek::opened_member member;       // that member
    std::string path;                // and its path as shown

    member_pass(const listing_file& listed, const member_index& indexed)
        : listing(listed),
          index(indexed),
          members(vek::open_folder_in(listed.folder, listed.stem_name)),
          shown_folder(vek::member_path(listed.member_folder, "")) {
        entries.reserve(index.names.size());
        for (std::size_t i = 0; i < index.names.size(); ++i) {
            if (index.sound[i]) entries.push_back(static_cast<std::uint32_t>(i));
        }
        reader = vek::open_member_reader(members, entries.size(), [this](std::size_t k) {
            return name_in_folder(listing, index.names[entries[k]]);
        });
    }
};

// Hands over the next member, shown as `pass.path`: where it is not found, tried under the
// further path forms of its listed name (Windows), and shown under the one it opened as.
// False after the last member.
bool next_member(member_pass& pass) {
    vek::opened_member& member = pass.member;
    if (pass.next >= pass.entries.size() || !pass.reader->next(member)) return false;
    pass.entry = pass.entries[pass.next++];
    const std::string_view name = pass.index.names[pass.entry];
    const std::string& member_folder = pass.listing.member_folder;
    std::string& path = pass.path;
    path.assign(pass.shown_folder).append(member.name);  // in place: no allocation a member
    if (member.fd >= 0) return true;
    const std::vector<std::string> forms = vek::listed_name_paths(name, pass.listing.utf8);
    if (forms.empty()) {
        path = vek::member_path(member_folder, name);
        member.why = "the name does not convert";
        return true;
    }
    // The reason for the first form.
    const std::string why = vek::why_not_opened(pass.members, member.name, member.why);
    for (std::size_t form = 1; member.fd < 0 && member.not_found && form < forms.size(); ++form) {
        const std::string tried = vek::member_path(member_folder, forms[form]);
        pass.reader->reopen_as(member, tried.substr(member_folder.size() + 1));
        if (member.fd >= 0) path = tried;
    }
    if (member.fd < 0) {
        // Found under no form: shown under the last, the UTF-8 one where the name is UTF-8,
        // in the letters the user typed.
        if (member.not_found) path = vek::member_path(member_folder, forms.back());
        member.why = why;
    }
    return true;
}

enum class member_check { fits, problem, past_the_limit };

// What keeps the member handed over from being packed at `data_offset`, as `problem`. A member
// not found is told with the file whose name differs only in letter case, where there is one,
// or else with the folder on its way that is missing.
member_check check_member(const member_pass& pass, std::int64_t data_offset,
                          vek::run_problem& problem) {
    const vek::opened_member& member = pass.member;
    const char* const path = pass.path.c_str();
    const vek::file_version& version = member.version;
    problem = vek::run_problem{pass.entry, "", "", "", 0, ""};
    if (member.fd < 0) {
        const std::string& shown_folder = pass.shown_folder;
        // Below a folder that is missing, which several members may be below: told as that
        // folder where they are (see `problem_lines`).
        const std::string missing =
            member.not_found ? vek::first_missing_folder(pass.members, member.name) : "";
        if (!missing.empty()) {
            problem.missing_folder = shown_folder + missing;
            problem.folder_why = member.why;
            problem.folder_key = vek::name_key(missing);
            const std::string other_case = vek::name_in_other_case(pass.members, missing);
            if (!other_case.empty()) problem.folder_in_other_case = shown_folder + other_case;
        }
        const std::string other_case =
            member.not_found ? vek::name_in_other_case(pass.members, member.name) : "";
        if (!other_case.empty()) {
            problem.text =
                text("Unable to open \"%s\"%s; \"%s\" is there, in other letter case.\n", path,
                     because(member.why).c_str(), (shown_folder + other_case).c_str());
            return member_check::problem;
        }
        problem.text = text("Unable to open \"%s\"%s.\n", path, because(member.why).c_str());
        return member_check::problem;
    }
    if (version.size < 0) {
        problem.text = text("Unable to open \"%s\": %s.\n", path,
                            version.is_folder ? "it is a folder" : "it is not a regular file");
        return member_check::problem;
    }
    if (version.size > vek::largest_field_value) {
        problem.text = text("\"%s\" is 2 GiB or more, too large for a VEK archive.\n", path);
        return member_check::problem;
    }
    if (vek::member_start_after(data_offset + version.size) > vek::largest_field_value) {
        problem.text = text(
            "\"%s\" would make the archive 2 GiB or more, more than a VEK archive holds.\n", path);
        return member_check::past_the_limit;
    }
    return member_check::fits;
}

// The members a failed run has looked at: where those that fit end, the problems told, where
// every member of a known size would end the archive (those too large for it too), and where
// the members passed the format's limit (the problem that tells it).
struct members_checked {
    std::int64_t position = 0;
    vek::problem_list problems;
    std::int64_t end = 0;
    bool passed = false;
    std::size_t told = 0;  // in `problems`
};

// Adds the problem of a member checked as `check`, from `checked.position` on, where the
// members that fit so far end (which moves past the member where it fits). Once the members
// pass the format's limit, one line tells what all of them would make, and later members are
// not told for that again.
void add_checked(const member_pass& pass, member_check check, vek::run_problem problem,
                 members_checked& checked) {
    const std::int64_t size = pass.member.fd >= 0 ? pass.member.version.size : -1;
    if (size >= 0) checked.end = vek::member_start_after(checked.end) + size;
    if (check == member_check::fits || (check == member_check::past_the_limit && checked.passed)) {
        if (!checked.passed) checked.position = vek::member_start_after(checked.position) + size;
        return;
    }
    checked.problems.push_back(std::move(problem));
    if (check != member_check::past_the_limit) return;
    checked.passed = true;
    checked.problems.push_back(vek::run_problem{pass.entry, "", "", "", 0, ""});
    checked.told = checked.problems.size() - 1;
}

// Looks at the members not handed over yet without reading them, adds their problems to
// `checked` (each as if the members with problems were left out) and ends the run with all
// of them, in listing order.
[[noreturn]] void fail_with_the_rest(member_pass& pass, members_checked checked) {
    pass.reader->stop_reading();
    while (next_member(pass)) {
        vek::run_problem problem;
        const member_check check =
            check_member(pass, vek::member_start_after(checked.position), problem);
        add_checked(pass, check, std::move(problem), checked);
    }
    vek::problem_list& problems = checked.problems;
    if (checked.passed) {
        const std::int64_t end = vek::member_start_after(checked.end);
        problems[checked.told].text = text(
            "All the members listed would make an archive of %zu bytes, %zu more than the %zu a "
            "VEK archive holds; split the listing into parts that each stay below that.\n",
            static_cast<std::size_t>(end), static_cast<std::size_t>(end - vek::largest_field_value),
            static_cast<std::size_t>(vek::largest_field_value));
    }
    vek::fail_with(vek::problem_lines(problems));
}

// Where the member folder can't be opened: the run ends with that, in one line, after the
// problems of the listing's lines before its first member.
void fail_without_member_folder(const member_pass& pass, vek::problem_list problems) {
    const std::string why = vek::folder_problem(pass.members);
    if (why.empty()) return;
    const std::size_t first = pass.entries.empty() ? 0 : pass.entries.front();
    problems.push_back({first,
                        text("Unable to open the member folder \"%s\"%s.\n",
                             pass.listing.member_folder.c_str(), because(why).c_str()),
                        "", "", 0, ""});
    vek::fail_with(vek::problem_lines(problems));
}

// A listing with problems in its lines: the members of the others are looked at too (opened
// and checked, not read), and the run ends with every problem, in listing order; nothing is
// written.
[[noreturn]] void fail_with_every_problem(const listing_file& listing, const member_index& index) {
    member_pass pass(listing, index);
    if (!pass.entries.empty()) fail_without_member_folder(pass, index.problems);
    members_checked checked;
    checked.position = checked.end = index.offset_table_end;
    checked.problems = index.problems;
    fail_with_the_rest(pass, std::move(checked));
}

// The files below the member folder that no listed name names (a file added and forgotten in
// the listing), and the links that no listed name names or goes through, found on a thread of
// their own while the data pass copies, so that the walk costs the run next to no time. The
// names are compared by digest, so that a listing of many names takes little memory for them.
// `files` and `links` hold them, in name order, once `wait` returns, with the listing's own
// separator, so that they can be pasted into it.
struct files_left_out {
    const listing_file& listing;
    const member_index& index;
    std::vector<std::uint64_t> listed;   // the listed names' digests, each form's, sorted
    std::vector<std::uint64_t> on_ways;  // those of the folders on their ways, once a link shows
    std::vector<std::string> files, links;
    vek::walk_result walked = vek::walk_result::whole;
    std::unique_ptr<vek::folder_walk> walk;

    files_left_out(const listing_file& listed_in, const member_index& indexed,
                   const vek::folder& members)
        : listing(listed_in), index(indexed) {
        walk = std::make_unique<vek::folder_walk>(
            members, [this](const std::string& path, vek::entry_kind kind) {
                if (kind == vek::entry_kind::other) return;
                if (listed.empty() && !index.names.empty()) {  // the walk's first find
                    listed.reserve(index.names.size());
                    for (const std::string_view name : index.names)
                        vek::add_listed_name_keys(name, listing.utf8, listed);
                    std::sort(listed.begin(), listed.end());
                }
                const std::uint64_t key = vek::name_key(path);
                if (std::binary_search(listed.begin(), listed.end(), key)) return;
                if (kind == vek::entry_kind::file) {
                    files.push_back(path);
                    return;
                }
                if (on_ways.empty()) note_the_ways();
                if (!std::binary_search(on_ways.begin(), on_ways.end(), key)) links.push_back(path);
            });
    }

    // The digests of every folder on the way of a listed name ("a/b" and "a" for "a/b/c"), so
    // that a link a listed member is reached through is no link left out.
    void note_the_ways() {
        for (const std::string_view name : index.names) {
            const std::vector<std::string> forms = vek::listed_name_paths(name, listing.utf8);
            const std::string first = forms.empty() ? std::string(name) : forms.front();
            for (std::size_t end = first.find_first_of("/\\"); end != std::string::npos;
                 end = first.find_first_of("/\\", end + 1)) {
                on_ways.push_back(vek::name_key(std::string_view(first).substr(0, end)));
            }
        }
        on_ways.push_back(0);  // no longer empty, whatever the names
        std::sort(on_ways.begin(), on_ways.end());
    }

    // A walk given up (memory ran out on its way) tells nothing rather than a part, and so
    // does one that was left (see `folder_walk::wait`), whose names are still its own.
    void wait() {
        walked = walk->wait();
        if (walked == vek::walk_result::given_up || walked == vek::walk_result::left) return;
        // The separator the listing's names use most, or else the system's.
        std::size_t slashes = 0, backslashes = 0;
        for (const std::string_view name : index.names) {
            slashes += static_cast<std::size_t>(std::count(name.begin(), name.end(), '/'));
            backslashes += static_cast<std::size_t>(std::count(name.begin(), name.end(), '\\'));
        }
        const bool windows = vek::native_path_style == vek::path_style::windows;
        const char separator = slashes > backslashes   ? '/'
                               : backslashes > slashes ? '\\'
                               : windows               ? '\\'
                                                       : '/';
        for (std::vector<std::string>* names : {&files, &links}) {
            std::sort(names->begin(), names->end());
            for (std::string& name : *names)
                std::replace_if(
                    name.begin(), name.end(), [](char c) { return c == '/' || c == '\\'; },
                    separator);
        }
    }
};

// A number as a line shows a size: 25,165,824.
std::string with_thousands(std::int64_t number) {
    std::string digits = std::to_string(number);
    for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
    return digits;
}

// Room before reading. The archive can't be larger than the format's limit, so where its disk
// has more than that free nothing is looked at. Elsewhere the members' sizes are looked up
// (not opened) and what the archive will take is set aside on the disk, so that a disk without
// room for it (with the previous archive still on it, when it is replaced) is told before any
// member is read, not once all of them are.
void make_room(const listing_file& listing, const member_index& index,
               const opened_archive& opened) {
    // The file system's own blocks for a file come on top of its bytes.
    constexpr std::int64_t slack = 64 << 20;
    const std::int64_t free = vek::free_space_of(opened.file);
    if (free < 0 || free > vek::largest_field_value + slack) return;
    const vek::folder members = vek::open_folder_in(listing.folder, listing.stem_name);
    std::int64_t end = index.offset_table_end;
    for (std::size_t i = 0; i < index.names.size() && end <= vek::largest_field_value; ++i) {
        if (!index.sound[i]) continue;
        const std::int64_t size = vek::size_of(members, name_in_folder(listing, index.names[i]));
        if (size >= 0) end = vek::member_start_after(end) + size;
    }
    if (members.fd >= 0) vek::close_file(members.fd);
    // Past the limit the data pass tells the members that pass it.
    end = vek::member_start_after(end);
    if (end > vek::largest_field_value || (end <= free && vek::reserve_room(opened.file, end)))
        return;
    fail(opened.replacing ? "Unable to make room for \"%s\": it needs %s bytes and the disk has %s "
                            "free; the previous archive stays until the new one is complete.\n"
                          : "Unable to make room for \"%s\": it needs %s bytes and the disk has %s "
                            "free.\n",
         opened.path.c_str(), with_thousands(end).c_str(), with_thousands(free).c_str());
}

// Data pass: each member on the next 8-byte boundary, in listing order, from the end of the
// offset table on, and the zeros that end the archive. The header and the tables are written
// last, once every record's data offset and length are known. The first member that can't be
// packed stops the copying; the rest are then looked at, and the run ends with every problem.
member_data copy_members(const listing_file& listing, const member_index& index,
                         const opened_archive& opened) {
    std::FILE* const archive = opened.file;
    const std::string& archive_path = opened.path;
    member_data data;
    data.offsets.reserve(index.names.size());
    data.lengths.reserve(index.names.size());
    must_write(std::fseek(archive, static_cast<long>(index.offset_table_end), SEEK_SET) == 0,
               archive_path);
    std::int64_t position = index.offset_table_end;
    std::unique_ptr<files_left_out> left_out;
    {  // the reader lets go of every member's descriptor at the end of the pass
        member_pass pass(listing, index);
        if (!pass.entries.empty()) fail_without_member_folder(pass, {});
        left_out = std::make_unique<files_left_out>(listing, index, pass.members);
        const vek::copy_progress progress =
            vek::output_is_terminal() && !vek::is_quiet() ? vek::show_progress : nullptr;
        const vek::opened_member& member = pass.member;
        while (next_member(pass)) {
            const std::int64_t data_offset = vek::member_start_after(position);
            say("\nWorking on %s... ", pass.path.c_str());
            vek::line_ends_with_ok(false);
            const vek::file_version version = member.version;
            const std::int64_t size = version.size;
            vek::run_problem problem;
            const member_check check = check_member(pass, data_offset, problem);
            if (check != member_check::fits) {
                members_checked checked;
                checked.position = checked.end = position;
                add_checked(pass, check, std::move(problem), checked);
                fail_with_the_rest(pass, std::move(checked));
            }
            must_write(vek::write_member_padding(archive, position), archive_path);
            // A large member's copy takes a while: its line shows before it starts.
            if (size >= vek::copied_alone_from && !vek::flush_console()) {
                vek::messages_lost(vek::last_error_text());
            }
            // A small member's bytes are there already where the reader read them ahead.
            vek::copy_result copied = vek::copy_result::copied;
            if (member.bytes != nullptr) {
                if (!vek::write_through(archive, member.bytes, static_cast<std::size_t>(size),
                                        data_offset)) {
                    copied = vek::copy_result::write_failed;
                }
            } else if (member.read_failed) {
                copied = vek::copy_result::read_short;
            } else {
                copied = vek::copy_to_archive(member.fd, size, archive, data_offset,
                                              opened.replacing, progress);
            }
            vek::erase_progress();
            // A member that yields fewer bytes than its size is told as changed where it was
            // cut short meanwhile (another program writing it), else as a read that failed.
            if (copied == vek::copy_result::read_short && size >= vek::copied_alone_from &&
                vek::regular_file_version(member.fd) != version) {
                fail("\"%s\" changed while it was read; run again once it is written.\n",
                     pass.path.c_str());
            }
            if (copied == vek::copy_result::read_short)
                fail("Error reading \"%s\"?\n", pass.path.c_str());
            must_write(copied == vek::copy_result::copied, archive_path);
            // A large member written to while it was copied would be stored half old, half new.
            // A small one is taken in one read, and looking again would cost each of thousands of
            // members a system call.
            if (size >= vek::copied_alone_from && vek::regular_file_version(member.fd) != version) {
                fail("\"%s\" changed while it was read; run again once it is written.\n",
                     pass.path.c_str());
            }
            say("OK!");
            vek::line_ends_with_ok(true);
            data.offsets.push_back(static_cast<std::int32_t>(data_offset));
            data.lengths.push_back(static_cast<std::int32_t>(size));
            position = data_offset + size;
        }
    }
    left_out->wait();
    data.walked = left_out->walked;
    if (data.walked == vek::walk_result::left) {
        // The walk may still look at its files for a moment: they are kept, with the listing
        // and its index (see `main`), for the run's whole life.
        static const files_left_out* const walking = left_out.release();
        (void)walking;
    } else {
        data.left_out = std::move(left_out->files);
        data.links_left_out = std::move(left_out->links);
    }
    must_write(vek::write_member_padding(archive, position), archive_path);
    return data;
}

// The header, the name table and the offset table, now that every record can be written whole.
// They go in parts, so that a listing of many members takes no second copy of its names.
void write_tables(const member_index& index, const member_data& data,
                  const opened_archive& opened) {
    std::FILE* const archive = opened.file;
    const std::string& archive_path = opened.path;
    must_write(std::fseek(archive, 0, SEEK_SET) == 0, archive_path);
    constexpr std::size_t part_size = 64 << 10;
    std::string part;
    part.reserve(part_size +
                 vek::record_size(static_cast<std::int64_t>(vek::longest_listing_line)));
    const auto write_part = [&] {
        must_write(std::fwrite(part.data(), 1, part.size(), archive) == part.size(), archive_path);
        part.clear();
    };
    vek::append_header(part, static_cast<std::int32_t>(index.names.size()),
                       static_cast<std::int32_t>(index.name_table_end - vek::header_size));
    for (std::size_t i = 0; i < index.names.size(); ++i) {
        vek::append_entry_record(part, data.offsets[i], data.lengths[i], index.names[i]);
        if (part.size() >= part_size) write_part();
    }
    vek::append_offset_table(part, index.names);
    write_part();
}

// The one line that names the files and links of the member folder that the listing leaves
// out, where there are any, and whether the folder was walked to its end.
void tell_left_out(const listing_file& listing, const member_data& data) {
    const std::size_t files = data.left_out.size(), links = data.links_left_out.size();
    const char* const folder = listing.member_folder.c_str();
    const bool cut_short =
        data.walked == vek::walk_result::cut_short || data.walked == vek::walk_result::left;
    if (files == 0 && links == 0) {
        if (cut_short) {
            tell(
                "\n\n- \"%s\" was not walked to its end, so files not in the listing may be in "
                "it.",
                folder);
        }
        return;
    }
    const std::string more =
        cut_short ? "; and perhaps more: the folder was not walked to its end" : "";
    const std::string link_names = first_names(data.links_left_out, 5);
    if (files == 0) {
        tell(links == 1 ? "\n\n- %zu link in \"%s\" is not in the listing, so not in the archive: "
                          "%s%s."
                        : "\n\n- %zu links in \"%s\" are not in the listing, so not in the "
                          "archive: %s%s.",
             links, folder, link_names.c_str(), more.c_str());
        return;
    }
    const std::string and_links =
        links == 0 ? ""
                   : text(links == 1 ? "; and %zu link: %s" : "; and %zu links: %s", links,
                          link_names.c_str());
    tell(files == 1
             ? "\n\n- %zu file in \"%s\" is not in the listing, so not in the archive: %s%s%s."
             : "\n\n- %zu files in \"%s\" are not in the listing, so not in the archive: "
               "%s%s%s.",
         files, folder, first_names(data.left_out, 5).c_str(), and_links.c_str(), more.c_str());
}

// Finish: on disk where it replaces a previous archive (which is only given up once the new
// one is on disk, so that not even a crash right after the rename loses it; with none there
// is nothing to lose, and the wait for the disk is spared), closed, then renamed over it.
int finish(const listing_file& listing, const member_data& data, const opened_archive& archive) {
    const bool replacing = archive.replacing;
    const std::string& archive_path = archive.path;
    if (!vek::flush_console())
        vek::messages_lost(vek::last_error_text());  // before the wait for the disk
    must_write(replacing ? vek::flush_to_disk(archive.file) : (std::fflush(archive.file) == 0),
               archive_path);
    const vek::replace_result replaced = vek::complete_temporary_archive([&archive_path] {
        vek::say_when_interrupted(
            text("vek_packer: interrupted; %s is complete.\n", archive_path.c_str()), true);
    });
    if (replaced == vek::replace_result::in_use) fail_in_use(archive_path);
    if (replaced == vek::replace_result::changed) {
        fail(replacing
                 ? "\"%s\" was replaced by another program while packing; nothing was changed.\n"
                 : "\"%s\" was made by another program while packing; nothing was changed.\n",
             archive_path.c_str());
    }
    if (replaced == vek::replace_result::lost) {
        fail(
            "\"%s\" was taken over by another program right after it was written; the new "
            "archive is not there.\n",
            archive_path.c_str());
    }
    must_write(replaced == vek::replace_result::replaced, archive_path);
    if (vek::previous_archive_left()) {
        tell(
            "\n- The previous \"%s\" was moved by another program as the new one took its "
            "place, and was left where it is.",
            archive_path.c_str());
    }
    tell_left_out(listing, data);
    if (!vek::printed("\n\n- Everything went okay, %s should be correct.\n",
                      archive_path.c_str())) {
        vek::messages_lost(vek::last_error_text(), vek::console_safe(archive_path));
    }
    vek::told_output_closed(text("%s is complete.\n", archive_path.c_str()));
    vek::keep_window_open();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    vek::open_standard_descriptors();
    vek::handle_ending_signals();
    vek::fail_when_memory_runs_out("");
    request asked;
    if (const std::optional<int> status =
            answer_the_arguments(vek::command_line(argc, argv), asked)) {
        return *status;
    }
    vek::fail_when_memory_runs_out(asked.path.c_str());
    if (asked.new_listing) return vek::write_new_listing(asked.path);

    // The listing and its index serve the run to its end, and the walk of the member folder,
    // which may still take a last look when the run ends: they are never destroyed.
    static const listing_file* const listed = new listing_file(read_listing(asked.path));
    const listing_file& listing = *listed;
    static const member_index* const indexed = new member_index(index_names(listing));
    const member_index& index = *indexed;
    if (!index.problems.empty()) fail_with_every_problem(listing, index);
    const opened_archive archive = open_archive(listing);
    make_room(listing, index, archive);
    const member_data data = copy_members(listing, index, archive);
    write_tables(index, data, archive);
    return finish(listing, data, archive);
}
