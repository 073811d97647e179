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

// The name under which the system opens the file of a descriptor, whatever its name is now.
std::string descriptor_path(int fd);

bool same_inode(const struct stat& a, const struct stat& b);

// Blocks the signals that end a run and returns the mask to restore; until the handler knows
// the name of a new temporary archive, or while console text is written, they wait.
sigset_t block_ending_signals();

// Sets the handler of the ending signals up once; a signal ignored when the run started
// (nohup) stays ignored. Past the file size limit a write then fails with EFBIG, which the
// run reports, instead of SIGXFSZ ending the process.
void handle_ending_signals();

}  // namespace vek

#endif
