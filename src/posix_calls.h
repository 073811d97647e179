// The calls the POSIX sides of the file layer share; not part of the seam.
#ifndef VEK_POSIX_CALLS_H
#define VEK_POSIX_CALLS_H

#include <csignal>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>

namespace vek {

// openat below `folder` (a descriptor, or AT_FDCWD), close-on-exec, again where a signal cut
// it short; no file it opens, a terminal say, becomes the run's controlling terminal.
int open_retrying(int folder, const std::string& name, int flags, mode_t mode = 0);

#ifdef O_PATH
constexpr int folder_flags = O_PATH | O_DIRECTORY;
constexpr int checked_flags = O_PATH | O_NOFOLLOW;
#else
constexpr int folder_flags = O_RDONLY | O_DIRECTORY;
constexpr int checked_flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
#endif

// Whether a link that another user may have made is followed: only one this user or root
// made, and in a sticky folder that anyone may write (/tmp) only one that this user or the
// folder's owner made, as the system's guard of such folders has it. `holder` is the folder
// the link is in.
bool may_follow(const struct stat& link, const struct stat& holder);

// Opens `path` below `from` (from the root where it starts with '/') one name at a time, each
// without following a link, so that a link on the way, the last name too, is followed only
// where `may_follow` lets it, link after link (40 at most). The last name is opened with
// `flags`; `others_link` where a link is not followed, and then, where `refused_at` is given,
// the path of that link as walked from `from`. -1 with errno on failure.
int open_following_own_links(int from, const std::string& path, int flags, bool& others_link,
                             std::string* refused_at = nullptr);

// The error of an open refused for another user's link, which is not followed: no error
// number of the system's.
constexpr int another_users_link = -1;

// The reason told for the error `error` of an open: the system's words, or those of another
// user's link.
std::string reason_for(int error);

// Opens `path` below `in` (a descriptor, or AT_FDCWD) under the rule of `may_follow`, the last
// name with `flags`; -1 on failure, with the error in `error` (`another_users_link` too).
int open_as_the_run(int in, const std::string& path, int flags, int& error);

// The name under which the system opens the file of a descriptor, whatever its name is now.
std::string descriptor_path(int fd);

bool same_inode(const struct stat& a, const struct stat& b);

// Blocks the signals that end a run (ending_signals_posix.cpp) and returns the mask to
// restore; until the handler knows the name of a new temporary file, or while console text
// is written, they wait.
sigset_t block_ending_signals();

}  // namespace vek

#endif
