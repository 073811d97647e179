// The reader whose workers open members and read the small ones ahead: memory that runs out
// on any of its threads gives a member back, never a member lost, never the run ended.
#include "member_reader_threaded.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "memory_shortage.h"
#include "scratch_folder_test.h"

namespace {

class ThreadedReader : public ScratchFolderTest {};

// Where a shortage would have ended the run (the run's own handler would have said `Not
// enough memory` and stopped it), this is set; the shortage then throws as on any thread.
std::atomic<bool> a_shortage_ended_the_run{false};

void on_shortage() {
    if (vek::shortage_ends_the_run()) a_shortage_ended_the_run = true;
    throw std::bad_alloc();
}

// An allocation the system can't make: memory runs out for it, for real.
void allocate_more_than_there_is() {
    void* const memory = ::operator new (std::size_t{1} << 60);
    ::operator delete(memory);
}

// One allocation fails inside the reader's work on a member, on the thread that matters: the
// run's own thread while it takes members the workers are behind on, or a worker. The other
// threads are held until that thread has met its shortage, so that it is the one that meets
// it. Every member comes, in order and whole, and the run goes on.
TEST_F(ThreadedReader, MemoryThatRunsOutOnAnyThreadGivesTheMemberBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer ends the process at an allocation it can't make";
#endif
    constexpr std::size_t count = 40;
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string bytes = "member " + std::to_string(i);
        write(path("m" + std::to_string(i)), bytes);
        expected.push_back("m" + std::to_string(i) + ": " + bytes);
    }
    enum class where { run_thread_helping, worker };
    struct Case {
        const char* what;
        where failing;
    };
    const Case cases[] = {{"the run's thread, helping", where::run_thread_helping},
                          {"a worker", where::worker}};
    const std::new_handler before = std::set_new_handler(on_shortage);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        a_shortage_ended_the_run = false;
        std::mutex lock;
        std::condition_variable changed;
        bool failed = false;  // the one allocation made to fail was tried
        std::thread::id run_thread;
        const vek::member_names name_of = [&](std::size_t i) {
            const bool on_run_thread = std::this_thread::get_id() == run_thread;
            if (on_run_thread == (c.failing == where::run_thread_helping)) {
                bool first = false;
                {
                    const std::lock_guard<std::mutex> held(lock);
                    first = !failed;
                    failed = true;
                }
                changed.notify_all();
                if (first) allocate_more_than_there_is();
            } else {
                // The other threads wait for the failure (or give up waiting, and the case
                // fails on what it finds, not by hanging).
                std::unique_lock<std::mutex> held(lock);
                changed.wait_for(held, std::chrono::seconds(20), [&] { return failed; });
            }
            return "m" + std::to_string(i);
        };
        std::vector<std::string> got;
        std::thread run([&] {
            run_thread = std::this_thread::get_id();
            vek::shortage_ends_the_run_here();
            const std::unique_ptr<vek::member_reader> reader =
                vek::threaded_reader(here(), count, name_of, 3);
            ASSERT_NE(reader, nullptr);
            vek::opened_member member;
            while (reader->next(member)) {
                got.push_back(member.name + ": " +
                              (member.bytes == nullptr
                                   ? "not read"
                                   : std::string(member.bytes,
                                                 static_cast<std::size_t>(member.version.size))));
            }
        });
        run.join();
        EXPECT_EQ(got, expected);
        EXPECT_TRUE(failed) << "no allocation was made to fail";
        EXPECT_FALSE(a_shortage_ended_the_run.load());
    }
    std::set_new_handler(before);
}

}  // namespace
