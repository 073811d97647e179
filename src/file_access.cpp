// The file layer's logic that does not depend on the system, over the primitives of
// file_access_shared.h.
#include "file_access_shared.h"

#include "archive_layout.h"
#include "paths.h"

#include <algorithm>

namespace vek {

namespace {

// One buffer serves both the piecewise copy and the small-member read, so two copies must not run
// at the same time, and its bytes hold only until the next read.
char pieces[copy_piece_size];
static_assert(copied_alone_from <= copy_piece_size, "a small member is read in one piece");

}  // namespace

std::int64_t read_up_to(int fd, char* buffer, std::int64_t count) {
    std::int64_t done = 0;
    while (done < count) {
        const std::int64_t got = read_some(fd, buffer + done, count - done);
        // A failure discards the count so far, even where earlier reads filled part of the buffer.
        if (got < 0) return -1;
        if (got == 0) break;
        done += got;
    }
    return done;
}

// `size` is what is still to copy and `total` the whole member: with 3 of 5 MiB left, a full first
// piece reports 3 MiB copied. A `size` of 0 succeeds without calling `put`.
copy_result copy_in_pieces(int member, std::int64_t from, std::int64_t size,
                           const std::function<bool(const char* bytes, std::size_t count)>& put,
                           copy_progress progress, std::int64_t total) {
    while (size > 0) {
        const std::int64_t got = read_at(member, pieces, std::min(size, copy_piece_size), from);
        // Zero means the member ended early; pieces already put stay written.
        if (got <= 0) return copy_result::read_short;
        if (!put(pieces, static_cast<std::size_t>(got))) return copy_result::write_failed;
        from += got;
        size -= got;
        if (progress != nullptr) progress(total - size, total);
    }
    return copy_result::copied;
}

// The small path reads from the descriptor's current position, so `member` must stand at its
// start. A short read there writes nothing to the archive.
copy_result copy_to_archive(int member, std::int64_t size, std::FILE* archive, std::int64_t at,
                            bool for_disk, copy_progress progress) {
    if (size >= copied_alone_from) {
        return copy_large_member(member, size, archive, at, for_disk, progress);
    }
    // Read whole, and collected in the archive's buffer with the members around it.
    if (read_up_to(member, pieces, size) != size) return copy_result::read_short;
    return write_through(archive, pieces, static_cast<std::size_t>(size), at)
               ? copy_result::copied
               : copy_result::write_failed;
}

std::string why_not_opened(const folder& in, const std::string& name, const std::string& why) {
    return is_folder(in, name) ? "it is a folder" : why;
}

std::uint64_t name_key(std::string_view path) {
    // A digest of the parts, each after a '/'.
    std::uint64_t hash = digest_start;
    const auto add = [&hash](char c) { hash = add_to_digest(hash, c); };
    std::string storage;
    const std::string_view name = folded_name(path, storage);
    std::size_t start = 0;
    // "a//./b" is digested as "/a/b"; an empty path gives `digest_start` unchanged.
    while (start <= name.size()) {
        std::size_t end = start;
        while (end < name.size() && name[end] != '/' && name[end] != '\\') ++end;
        const std::string_view part = name.substr(start, end - start);
        if (!part.empty() && part != ".") {
            // The leading '/' keeps "ab/c" and "a/bc" apart.
            add('/');
            for (char c : part) add(c);
        }
        start = end + 1;
    }
    return hash;
}

}  // namespace vek
