/*
 * Keeps one flag per thread, which scopes clear and later restore.
 */
#include "memory_shortage.h"

namespace vek {

namespace {

thread_local bool ends_the_run = false;

}  // namespace

bool shortage_ends_the_run() { return ends_the_run; }

void shortage_ends_the_run_here() { ends_the_run = true; }

shortage_throws::shortage_throws() : ended_the_run_(ends_the_run) { ends_the_run = false; }

// Puts back the saved value, not true, so an enclosing scope keeps throwing.
shortage_throws::~shortage_throws() { ends_the_run = ended_the_run_; }

}  // namespace vek
