// Loaded into a run (LD_PRELOAD) to make one allocation of the run's own thread fail, as
// memory that runs out at that moment would: the `VEK_FAIL_NEW_AT`-th `operator new` of the
// process's first thread, counted from the moment the run sets its handler of memory that
// runs out, finds no memory. The handler is then called as for any failed allocation; where
// it returns, the allocation is tried again, and succeeds. Every other allocation is the C
// library's own. With `VEK_COUNT_NEW_TO` set, the number of those allocations the run made
// is written to that file as it ends.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

namespace {

std::atomic<bool> armed{false};
long counted = 0;  // the first thread's only
long fail_at = -1;

bool on_first_thread() { return syscall(SYS_gettid) == getpid(); }

// Whether this allocation is the one to fail.
bool fails_now() {
    if (!armed.load() || !on_first_thread()) return false;
    return ++counted == fail_at;
}

void* allocate(std::size_t size, bool nothrow) {
    if (size == 0) size = 1;
    bool fail = fails_now();
    for (;;) {
        void* const memory = fail ? nullptr : std::malloc(size);
        if (memory != nullptr) return memory;
        fail = false;
        const std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) {
            if (nothrow) return nullptr;
            throw std::bad_alloc();
        }
        if (nothrow) {
            try {
                handler();
            } catch (const std::bad_alloc&) {
                return nullptr;
            }
        } else {
            handler();
        }
    }
}

// Writes the count where it was asked for, as the process ends.
void write_count() {
    const char* const file = std::getenv("VEK_COUNT_NEW_TO");
    if (file == nullptr) return;
    const std::string count = std::to_string(counted);
    const int fd = open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (write(fd, count.data(), count.size()) < 0) {}
    close(fd);
}

struct setup {
    setup() {
        if (const char* const at = std::getenv("VEK_FAIL_NEW_AT")) fail_at = std::atol(at);
        std::atexit(write_count);
    }
} set_up;

}  // namespace

// The run's handler set: from now on its thread's allocations count.
std::new_handler std::set_new_handler(std::new_handler handler) noexcept {
    using setter = std::new_handler (*)(std::new_handler) noexcept;
    static const setter real =
        reinterpret_cast<setter>(dlsym(RTLD_NEXT, "_ZSt15set_new_handlerPFvvE"));
    const std::new_handler previous = real(handler);
    if (handler != nullptr && on_first_thread()) armed = true;
    return previous;
}

void* operator new(std::size_t size) { return allocate(size, false); }
void* operator new[](std::size_t size) { return allocate(size, false); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size, true);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size, true);
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
