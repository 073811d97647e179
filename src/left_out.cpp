#include "left_out.h"

#include <algorithm>
#include <new>
#include <system_error>
#include <utility>

#include "file_access_shared.h"
#include "memory_shortage.h"
#include "messages.h"
#include "paths.h"

namespace vek {

folder_walk::folder_walk(const folder& in, entry_found each) : in_(in), each_(std::move(each)) {
    // The walk holds a folder's descriptor at a time; where descriptors run short, it could
    // take one that the run itself needs, and where address space runs short, its thread could
    // take memory the run needs: it then waits for the run.
    if (!descriptors_to_spare() || !address_space_to_spare()) return;
    try {
        const shortage_throws throwing;  // no thread to be had: `wait` walks
        start_on_own_thread(thread_, [this] {
            const walk_result result = walk();
            const std::lock_guard<std::mutex> held(lock_);
            result_ = result;
            walked_ = true;
            ended_.notify_all();
        });
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {}
}

folder_walk::~folder_walk() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

walk_result folder_walk::walk() {
    // Memory that runs out on the way gives the walk up, not the run.
    try {
        const shortage_throws throwing;
        return for_each_file_below(in_, each_, &stop_) ? walk_result::whole
                                                       : walk_result::cut_short;
    } catch (const std::bad_alloc&) {
        return walk_result::given_up;
    }
}

walk_result folder_walk::wait() {
    if (waited_) return result_;
    waited_ = true;
    if (!thread_.joinable()) {
        result_ = walk();
        return result_;
    }
    bool ended = false;
    {
        std::unique_lock<std::mutex> held(lock_);
        const auto had = std::chrono::steady_clock::now() - started_;
        const auto bound =
            std::max<std::chrono::steady_clock::duration>(std::chrono::milliseconds(30), had / 10);
        ended = ended_.wait_for(held, bound, [this] { return walked_; });
    }
    stop_ = true;  // a walk not over stops before its next entry
    thread_.join();
    if (!ended) result_ = walk_result::left;
    return result_;
}

files_left_out::files_left_out(const listing_file& listing, const member_index& index,
                               const folder& members)
    : listing_(listing), index_(index) {
    walk_ = std::make_unique<folder_walk>(
        members, [this](const std::string& path, entry_kind kind, const std::string& why) {
            if (kind == entry_kind::other) return;
            if (kind == entry_kind::unwalked) {
                if (found_.unwalked.empty() && found_.unwalked_why.empty()) {
                    found_.unwalked = path;
                    found_.unwalked_why = why;
                } else {
                    ++found_.more_unwalked;
                }
                return;
            }
            if (listed_.empty() && !index_.names.empty()) {  // the walk's first find
                listed_.reserve(index_.names.size());
                for (const std::string_view name : index_.names)
                    add_listed_name_keys(name, listing_.utf8, listed_);
                std::sort(listed_.begin(), listed_.end());
            }
            const std::uint64_t key = name_key(path);
            if (std::binary_search(listed_.begin(), listed_.end(), key)) return;
            if (kind == entry_kind::file) {
                found_.files.push_back(path);
                return;
            }
            if (on_ways_.empty()) note_the_ways();
            if (!std::binary_search(on_ways_.begin(), on_ways_.end(), key))
                found_.links.push_back(path);
        });
}

// The digests of every folder on the way of a listed name ("a/b" and "a" for "a/b/c"), so
// that a link a listed member is reached through is no link left out.
void files_left_out::note_the_ways() {
    for (const std::string_view name : index_.names) {
        const std::vector<std::string> forms = listed_name_paths(name, listing_.utf8);
        const std::string first = forms.empty() ? std::string(name) : forms.front();
        for (std::size_t end = first.find_first_of("/\\"); end != std::string::npos;
             end = first.find_first_of("/\\", end + 1)) {
            on_ways_.push_back(name_key(std::string_view(first).substr(0, end)));
        }
    }
    on_ways_.push_back(0);  // no longer empty, whatever the names
    std::sort(on_ways_.begin(), on_ways_.end());
}

left_out_files files_left_out::wait() {
    found_.walked = walk_->wait();
    if (found_.walked == walk_result::given_up || found_.walked == walk_result::left) {
        return {{}, {}, found_.walked, {}, {}, 0};
    }
    // The separator the listing's names use most, or else the system's.
    std::size_t slashes = 0, backslashes = 0;
    for (const std::string_view name : index_.names) {
        slashes += static_cast<std::size_t>(std::count(name.begin(), name.end(), '/'));
        backslashes += static_cast<std::size_t>(std::count(name.begin(), name.end(), '\\'));
    }
    const bool windows = native_path_style == path_style::windows;
    const char separator = slashes > backslashes   ? '/'
                           : backslashes > slashes ? '\\'
                           : windows               ? '\\'
                                                   : '/';
    const auto with_separator = [separator](std::string& name) {
        std::replace_if(
            name.begin(), name.end(), [](char c) { return c == '/' || c == '\\'; }, separator);
    };
    for (std::vector<std::string>* names : {&found_.files, &found_.links}) {
        std::sort(names->begin(), names->end());
        for (std::string& name : *names) with_separator(name);
    }
    with_separator(found_.unwalked);
    return std::move(found_);
}

void tell_left_out(const listing_file& listing, const left_out_files& left_out) {
    const std::size_t files = left_out.files.size(), links = left_out.links.size();
    const char* const folder = listing.member_folder.c_str();
    const bool cut_short =
        left_out.walked == walk_result::cut_short || left_out.walked == walk_result::left;
    // A folder below that the walk could not walk is named, with why, and how many more.
    std::string unwalked;
    if (cut_short && left_out.walked != walk_result::left &&
        (!left_out.unwalked.empty() || !left_out.unwalked_why.empty())) {
        const std::string shown = left_out.unwalked.empty()
                                      ? listing.member_folder
                                      : member_path(listing.member_folder, left_out.unwalked);
        unwalked = text("\"%s\" could not be walked%s", shown.c_str(),
                        because(left_out.unwalked_why).c_str());
        if (left_out.more_unwalked > 0) {
            unwalked += text(
                left_out.more_unwalked == 1 ? ", nor %zu more folder" : ", nor %zu more folders",
                left_out.more_unwalked);
        }
    }
    if (files == 0 && links == 0) {
        if (!unwalked.empty()) {
            say_always("\n\n- %s, so files not in the listing may be in it.", unwalked.c_str());
        } else if (cut_short) {
            say_always(
                "\n\n- \"%s\" was not walked to its end, so files not in the listing may be in "
                "it.",
                folder);
        }
        return;
    }
    const std::string more = !unwalked.empty() ? "; and perhaps more: " + unwalked
                             : cut_short
                                 ? "; and perhaps more: the folder was not walked to its end"
                                 : "";
    const std::string link_names = first_names(left_out.links, 5);
    if (files == 0) {
        say_always(links == 1
                       ? "\n\n- %zu link in \"%s\" is not in the listing, so not in the archive: "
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
    say_always(
        files == 1
            ? "\n\n- %zu file in \"%s\" is not in the listing, so not in the archive: %s%s%s."
            : "\n\n- %zu files in \"%s\" are not in the listing, so not in the archive: "
              "%s%s%s.",
        files, folder, first_names(left_out.files, 5).c_str(), and_links.c_str(), more.c_str());
}

}  // namespace vek
