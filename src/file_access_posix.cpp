// The file layer on POSIX systems: descriptors for reading members, an exclusive create for
// the temporary archive, rename for replacing, and signal handlers that remove it.
#include "file_access.h"

#include <csignal>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vek {

void release_member_buffer(char* buffer) { std::free(buffer); }


char* allocate_member_buffer(std::int64_t size) {
    constexpr std::int64_t huge_page = 2 << 20;
    if (size < huge_page) return static_cast<char*>(std::malloc(size > 0 ? size : 1));
    const auto rounded = static_cast<std::size_t>((size + huge_page - 1) / huge_page * huge_page);
    void* block = std::aligned_alloc(huge_page, rounded);
#ifdef MADV_HUGEPAGE
    if (block != nullptr) madvise(block, rounded, MADV_HUGEPAGE);
#endif
    return static_cast<char*>(block);
}

int open_for_reading(const std::string& path) {
    int fd;
    do {
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

std::int64_t regular_file_size(int fd) {
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return -1;
    return status.st_size;
}

std::int64_t read_up_to(int fd, char* buffer, std::int64_t count) {
    std::int64_t done = 0;
    while (done < count) {
        const ssize_t got = read(fd, buffer + done, static_cast<std::size_t>(count - done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -1;
        if (got == 0) break;
        done += got;
    }
    return done;
}

void close_file(int fd) { close(fd); }

std::FILE* create_new_file(const std::string& path, bool& already_exists) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    already_exists = fd < 0 && errno == EEXIST;
    if (fd < 0) return nullptr;
    std::FILE* file = fdopen(fd, "wb");
    if (file == nullptr) close(fd);
    return file;
}

bool flush_to_disk(std::FILE* file) {
    return std::fflush(file) == 0 && fsync(fileno(file)) == 0;
}

bool replace_file(const std::string& from, const std::string& to) {
    return std::rename(from.c_str(), to.c_str()) == 0;
}

bool remove_file(const std::string& path) { return unlink(path.c_str()) == 0; }

bool file_exists(const std::string& path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

bool same_file(const std::string& a, const std::string& b) {
    struct stat first, second;
    return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

int process_id() { return static_cast<int>(getpid()); }

namespace {
// The signal handler may only touch these: a fixed buffer and a flag.
char interrupt_path[4096];
volatile std::sig_atomic_t interrupt_armed = 0;

extern "C" void remove_and_reraise(int signal_number) {
    if (interrupt_armed) unlink(interrupt_path);
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}
}  // namespace

void remove_on_interrupt(const std::string& path) {
    if (path.size() >= sizeof interrupt_path) return;
    std::memcpy(interrupt_path, path.c_str(), path.size() + 1);
    interrupt_armed = 1;
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction previous {};
        sigaction(signal_number, nullptr, &previous);
        if (previous.sa_handler == SIG_IGN) continue;  // e.g. started under nohup
        struct sigaction action {};
        action.sa_handler = remove_and_reraise;
        sigemptyset(&action.sa_mask);
        sigaction(signal_number, &action, nullptr);
    }
}

void keep_on_interrupt() { interrupt_armed = 0; }

}  // namespace vek

