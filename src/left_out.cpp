#include "left_out.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "file_access_shared.h"
#include "memory_shortage.h"
#include "messages.h"
#include "paths.h"

namespace vek {

namespace {

// The walk under way on a thread of its own, which a run that ends through `std::exit` (a
// console that can't be written) stops and joins first, so that every thread the run starts
// is joined. Set and cleared on the run's thread, which also makes that exit.
folder_walk* walk_under_way = nullptr;

void join_the_walk_under_way() {
    if (walk_under_way != nullptr) walk_under_way->stop();
}

}  // namespace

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
    if (!thread_.joinable()) return;
    static const bool joined_at_exit = std::atexit(join_the_walk_under_way) == 0;
    (void)joined_at_exit;
    walk_under_way = this;
}

folder_walk::~folder_walk() {
    if (walk_under_way == this) walk_under_way = nullptr;
    stop();
}

void folder_walk::stop() {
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
    stop();  // a walk not over stops before its next entry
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

namespace {

// The sentence that names the files and links the listing leaves out, where there are any, and
// how far the walk got; empty where there is nothing to tell. A run that packed says they are
// not in the archive; a failed run, which made none, says only what is there, and nothing of a
// walk that found nothing.
std::string left_out_sentence(const listing_file& listing, const left_out_files& left_out,
                              bool packed, const char* other = "") {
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
        if (!packed) return std::string();
        if (!unwalked.empty()) return unwalked + ", so files not in the listing may be in it.";
        if (cut_short) {
            return text(
                "\"%s\" was not walked to its end, so files not in the listing may be in it.",
                folder);
        }
        return std::string();
    }
    const char* const so = packed ? ", so not in the archive" : "";
    const std::string more = !unwalked.empty() ? "; and perhaps more: " + unwalked
                             : cut_short
                                 ? "; and perhaps more: the folder was not walked to its end"
                                 : "";
    const std::string link_names = first_names(left_out.links, 5);
    if (files == 0) {
        return text(links == 1 ? "%zu link in \"%s\" is not in the listing%s: %s%s."
                               : "%zu links in \"%s\" are not in the listing%s: %s%s.",
                    links, folder, so, link_names.c_str(), more.c_str());
    }
    const std::string and_links =
        links == 0 ? ""
                   : text(links == 1 ? "; and %zu link: %s" : "; and %zu links: %s", links,
                          link_names.c_str());
    return text(files == 1 ? "%zu %sfile in \"%s\" is not in the listing%s: %s%s%s."
                           : "%zu %sfiles in \"%s\" are not in the listing%s: %s%s%s.",
                files, other, folder, so, first_names(left_out.files, 5).c_str(), and_links.c_str(),
                more.c_str());
}

}  // namespace

void tell_left_out(const listing_file& listing, const left_out_files& left_out) {
    const std::string sentence = left_out_sentence(listing, left_out, true);
    if (!sentence.empty()) say_always("\n\n- %s", sentence.c_str());
}

namespace {

// A name below the member folder as it is compared with others: ASCII letters in lower case,
// one separator.
std::string compared(std::string_view name) {
    std::string form(name);
    for (char& c : form) {
        if (c == '\\') c = '/';
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return form;
}

}  // namespace

std::string name_slips(problem_list& problems, const listing_file& listing,
                       const member_index& index, left_out_files found) {
    std::vector<bool> pointed(found.files.size(), false);
    for (run_problem& problem : problems) {
        if (problem.not_found.empty() || problem.text.size() < 2) continue;
        const auto slip = std::find_if(found.files.begin(), found.files.end(),
                                       [&problem](const std::string& file) {
                                           return one_slip_apart(problem.not_found, file);
                                       });
        if (slip == found.files.end()) continue;
        pointed[static_cast<std::size_t>(slip - found.files.begin())] = true;
        // Before the line's closing ".\n".
        problem.text.insert(problem.text.size() - 2,
                            text("; perhaps it is \"%s\", which is there but not in the listing",
                                 member_path(listing.member_folder, *slip).c_str()));
    }
    // A file that is a listed name in other letter case is pointed out by that member's line.
    std::unordered_set<std::string> listed;
    for (const std::string_view name : index.names) listed.insert(compared(name));
    std::vector<std::string> others;
    for (std::size_t i = 0; i < found.files.size(); ++i) {
        if (!pointed[i] && listed.count(compared(found.files[i])) == 0)
            others.push_back(std::move(found.files[i]));
    }
    const bool fewer = others.size() < found.files.size();
    found.files = std::move(others);
    const std::string sentence = left_out_sentence(listing, found, false, fewer ? "other " : "");
    return sentence.empty() ? sentence : sentence + "\n";
}

}  // namespace vek
