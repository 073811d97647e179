// How a thread meets memory that runs out. On the run's own thread it ends the run with its
// one error line (messages.h, `fail_when_memory_runs_out`). On every other thread, and on the
// run's thread inside a `shortage_throws` scope, an allocation that fails throws
// std::bad_alloc, so that work the run can do without (a thread of its own, a member read
// ahead, the walk that finds files left out of the listing) is given up or given back.
#ifndef VEK_MEMORY_SHORTAGE_H
#define VEK_MEMORY_SHORTAGE_H

namespace vek {

// Whether memory that runs out now, on this thread, ends the run.
bool shortage_ends_the_run();

// Makes this thread the one on which memory that runs out ends the run.
void shortage_ends_the_run_here();

// While it lives, memory that runs out on this thread throws std::bad_alloc.
class shortage_throws {
public:
    shortage_throws();
    ~shortage_throws();
    shortage_throws(const shortage_throws&) = delete;
    shortage_throws& operator=(const shortage_throws&) = delete;

private:
    bool ended_the_run_;
};

}  // namespace vek

#endif
