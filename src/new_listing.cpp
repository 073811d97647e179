/*
 * Makes a listing for a folder in two steps, a look and then a write. list_folder opens the folder
 * through its parent, walks it, sorts and checks what it found, and returns a folder_listing; it
 * writes nothing. write_new_listing takes that result, puts the names into a temporary file and
 * has that file take the listing's name. The folder_listing carries the opened parent and the
 * checked target from one step to the other. Names that can't be listed and folders that can't be
 * walked are gathered into one error, while other failures end the step at once.
 */
#include "new_listing.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <utility>

#include "console_rules.h"
#include "console_output.h"
#include "file_access.h"
#include "listing.h"
#include "messages.h"
#include "paths.h"
#include "temporary_file.h"

namespace vek {

namespace {

// A file found below the folder: its parts, by which the files are put in name order, and the
// name a listing line gives it.
struct found_file {
    std::vector<std::string> parts;
    std::string name;
};

// Splits at the system's separator only, so on POSIX a '\' stays inside its part, for
// why_no_listing_names to refuse. "a/b/c" gives three parts there, and a path without a separator
// gives one.
std::vector<std::string> parts_of(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t end; (end = path.find(native_path_style == path_style::windows ? '\\' : '/',
                                           start)) != std::string::npos;
         start = end + 1) {
        parts.push_back(path.substr(start, end - start));
    }
    parts.push_back(path.substr(start));
    return parts;
}

std::string joined(const std::vector<std::string>& parts, char separator) {
    std::string name;
    for (const std::string& part : parts)
        name += (name.empty() ? "" : std::string(1, separator)) + part;
    return name;
}

run_error there_already(const std::string& listing_path) {
    return failed(
        "\"%s\" is there already, and is never replaced; rename or remove it to write a new "
        "listing.\n",
        listing_path.c_str());
}

run_error not_written(const std::string& listing_path) {
    return failed("Unable to write \"%s\"%s.\n", listing_path.c_str(),
                  because(why_writing_failed()).c_str());
}

}  // namespace

// Gives the first reason that applies, worded to follow the quoted path in list_folder's error
// line. The parts are looked at before the joined name is, since once joined a '\' inside a part
// looks the same as one between parts.
std::string why_no_listing_names(const std::vector<std::string>& parts) {
    const std::string name = joined(parts, '\\');
    for (const std::string& part : parts) {
        // A listing reads '\' as a folder's end, and a line ends at LF.
        if (part.find('\\') != std::string::npos)
            return "holds a \\, which a listing reads as a folder's end";
        if (part.find_first_of("\r\n") != std::string::npos)
            return "holds a line end, which no listing line can";
    }
    // The 2 is the CR LF that write_new_listing adds: a name of 253 bytes makes a line of 255 and
    // passes, one of 254 is refused. The name is measured as found, before list_folder asks for
    // its listed form.
    if (name.size() + 2 > longest_listing_line) {
        return text("is longer than %zu bytes, the most a listing line holds with its CR LF",
                    longest_listing_line - 2);
    }
    if (!name_stays_inside(name))
        return "starts with a drive, which a listing reads as a path outside the folder";
    // Only a name that is this one byte is refused here, not a longer one that holds it. It is
    // refused wherever it would stand, since its line in the sorted listing isn't known at this
    // point.
    if (name == "\x1A")
        return "is a Ctrl-Z, which a listing's last line reads as the end of DOS text";
    if (name_starts_with_utf8_mark(name))
        return "starts with the UTF-8 mark, which a listing's first line reads as its text form";
    if (name_ends_a_part_in_space_or_dot(name))
        return "has a part that ends in a space or a dot, which Windows drops when it opens a file";
    if (const std::string device = device_named_by(name); !device.empty())
        return text("names the system's device %s, not a file", device.c_str());
    return std::string();
}

step_result<folder_listing> list_folder(const std::string& given) {
    folder_listing listed;
    std::string& folder_path = listed.folder_path;
    // "pack/" and "pack//" both become "pack", so that the listing's name can be built from the
    // last part. One character is kept, so "/" stays as it is and is refused below for its empty
    // name.
    folder_path = given;
    while (folder_path.size() > 1 && is_path_separator(folder_path.back())) folder_path.pop_back();
    // The parent keeps its last separator, so the two halves join again without one: "out/pack"
    // gives "out/" and "pack", and the listing is "out/pack.QOR". For a bare "pack" the parent is
    // empty.
    const std::string parent_path(folder_of(folder_path));
    const std::string name = folder_path.substr(parent_path.size());
    // A plain "C:" leaves the name empty already, because folder_of takes the drive prefix. This
    // test refuses other names that end in ':', such as "ab:".
    const bool drive =
        native_path_style == path_style::windows && !name.empty() && name.back() == ':';
    if (name.empty() || name == "." || name == ".." || drive) {
        return failed(
            "\"%s\" names no folder by its own name; give the folder, such as \"pack\".\n",
            given.c_str());
    }
    const std::string listing_name = name + ".QOR";
    listed.listing_path = parent_path + listing_name;
    say_when_interrupted("vek_packer: interrupted; no listing was made.\n");
    // The folder, the search for an older listing and the target are all looked up through this
    // one opened parent, not each by its full path.
    listed.parent = open_folder(parent_path);
    const folder members = open_folder_in(listed.parent, name);
    if (const std::string why = folder_problem(members); !why.empty()) {
        return failed("Unable to open the folder \"%s\"%s.\n", folder_path.c_str(),
                      because(why).c_str());
    }
    // Asked before the walk, so that no long walk is made for a listing that can't be written.
    // find_target looks again after the walk, as a file may appear in between.
    if (is_there(listed.parent, listing_name)) return there_already(listed.listing_path);

    // Every regular file below the folder, and the links, which are not followed.
    // A folder below that can't be walked is told, by name and reason, and nothing is
    // written: a listing names every file, or none.
    std::vector<found_file> files;
    std::vector<std::string>& links = listed.links;
    std::vector<std::string> problems;
    const char separator = native_path_style == path_style::windows ? '\\' : '/';
    for_each_file_below(members, [&](const std::string& path, entry_kind kind,
                                     const std::string& why) {
        if (kind == entry_kind::link) links.push_back(path);
        if (kind == entry_kind::file) files.push_back({parts_of(path), std::string()});
        if (kind == entry_kind::unwalked) {
            // An empty path stands for the folder itself; other paths are relative to it and need
            // it in front to be of use in a message.
            const std::string shown = path.empty() ? folder_path : folder_path + separator + path;
            problems.push_back(
                text("\"%s\" could not be walked%s.\n", shown.c_str(), because(why).c_str()));
        }
    });
    // Comparing part by part keeps a folder's files together. As whole strings "a-b" would come
    // before "a/c", since '-' is below '/'; by parts "a" is a prefix of "a-b" and comes first.
    std::sort(files.begin(), files.end(),
              [](const found_file& a, const found_file& b) { return a.parts < b.parts; });
    std::sort(links.begin(), links.end());
    for (std::string& link : links) std::replace(link.begin(), link.end(), separator, '\\');
    // A reference into the result, so what the loop finds reaches write_new_listing. It starts
    // false, and once one name has no listed form it stays true for the rest.
    bool& utf8 = listed.utf8;  // a name has letters the code page lacks: UTF-8, marked
    for (found_file& file : files) {
        const std::string shown = folder_path + separator + joined(file.parts, separator);
        // A name that can't be listed doesn't end the loop, so one run tells about the others too.
        if (const std::string why = why_no_listing_names(file.parts); !why.empty()) {
            problems.push_back(text("\"%s\" %s; rename it.\n", shown.c_str(), why.c_str()));
            continue;
        }
        const std::optional<std::string> form = listed_form_of(joined(file.parts, '\\'));
        file.name = form ? *form : joined(file.parts, '\\');
        utf8 = utf8 || !form;
    }
    if (!problems.empty()) {
        // Each problem text ends in "\n", and the words go in just before it: "...; rename it."
        // becomes "...; rename it. Nothing was written." on the same line.
        problems.front().insert(problems.front().size() - 1, " Nothing was written.");
        return run_error(problems);
    }
    // A second pass is needed because utf8 is settled only after the last file. If it is set, the
    // forms kept in file.name are dropped and the names are joined again from their parts, so that
    // one listing never mixes two encodings.
    for (found_file& file : files) {
        // Every name in UTF-8 where one needs it, as the mark says.
        listed.names.push_back(utf8 ? joined(file.parts, '\\') : std::move(file.name));
    }
    // Named only where nothing has taken the name meanwhile.
    listed.target = find_target(listed.parent, listing_name);
    if (listed.target.check != replace_check::nothing_there)
        return there_already(listed.listing_path);
    return listed;
}

// The order matters: leftovers go first, then the temporary file is created, given its
// permissions, filled and flushed, and only then does it take the listing's name. An empty
// optional means success.
step_error write_new_listing(const folder_listing& listed) {
    const file_target& target = listed.target;
    const std::string& listing_path = listed.listing_path;
    remove_leftover_temporaries(target);
    std::FILE* const listing = create_temporary_file(target);
    if (listing == nullptr) {
        // Taken right after the failed call, before later calls can change the system's last
        // error.
        const std::string why = last_error_text();
        const std::string& in = listed.parent.path;
        return failed("Unable to create the listing in \"%s\"%s.\n",
                      (in.empty() ? std::string(".") : in).c_str(), because(why).c_str());
    }
    if (!set_permissions(target, listing)) {
        return failed("Unable to write \"%s\"%s.\n", listing_path.c_str(),
                      because(last_error_text()).c_str());
    }
    std::string bytes = listed.utf8 ? "\xEF\xBB\xBF" : "";
    // The last name gets its CR LF too. A folder without files gives no lines, and writing zero
    // bytes then counts as a complete write below.
    for (const std::string& name : listed.names) bytes += name + "\r\n";
    // The flush is tried only after a complete write. If either fails, the function returns before
    // the temporary file can take the listing's name.
    if (std::fwrite(bytes.data(), 1, bytes.size(), listing) != bytes.size() ||
        !flush_to_disk(listing)) {
        return not_written(listing_path);
    }
    const replace_result made = complete_temporary_file(target);
    // Told as the names stand after the last step: nothing at the listing's name but another
    // program's file, or another program's file there in place of the new listing.
    if (made == replace_result::changed) {
        return failed("\"%s\" was made by another program meanwhile; nothing was written.\n",
                      listing_path.c_str());
    }
    if (made == replace_result::lost) {
        return failed(
            "\"%s\" was taken over by another program right after it was written; the new "
            "listing is not there.\n",
            listing_path.c_str());
    }
    if (made == replace_result::temporary_removed || made == replace_result::temporary_replaced) {
        return failed(made == replace_result::temporary_removed
                          ? "The temporary file \"%s\" was removed by another program meanwhile; "
                            "nothing was written.\n"
                          : "The temporary file \"%s\" was replaced by another program "
                            "meanwhile; nothing was written.\n",
                      temporary_file_path().c_str());
    }
    // Returned as an error although the listing is in place, because its name may not be on disk
    // yet.
    if (made == replace_result::name_not_on_disk) {
        return failed(
            "\"%s\" is in its place, but the system could not say that its name is on disk%s; "
            "write it again to be sure of it.\n",
            listing_path.c_str(), because(why_writing_failed()).c_str());
    }
    // Results without a message of their own end here, so a value added to replace_result later
    // counts as a failure until it gets its own case.
    if (made != replace_result::replaced) return not_written(listing_path);
    if (const std::string left = folder_aside_left(); !left.empty())
        say_always("\n- The folder \"%s.", left.c_str());
    const std::vector<std::string>& links = listed.links;
    const char* const folder_path = listed.folder_path.c_str();
    if (!links.empty()) {
        // Both wordings take the same arguments in the same order; a change to one format has to
        // be made in the other.
        say_always(links.size() == 1
                       ? "\n- %zu link in \"%s\" is not followed, so not in the listing: %s."
                       : "\n- %zu links in \"%s\" are not followed, so not in the listing: %s.",
                   links.size(), folder_path, first_names(links, 5).c_str());
    }
    const std::size_t files = listed.names.size();
    // Zero files take the plural wording. The listing has its name by now, so a message that can't
    // be shown is handled apart from the write errors above.
    if (!said_at_once(files == 1 ? "\n\n- \"%s\" is written: it names the %zu file in \"%s\".\n"
                                 : "\n\n- \"%s\" is written: it names the %zu files in \"%s\".\n",
                      listing_path.c_str(), files, folder_path)) {
        messages_lost(console_failure(), console_safe(listing_path));
    }
    keep_window_open();
    return std::nullopt;
}

}  // namespace vek
