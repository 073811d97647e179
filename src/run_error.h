// What stops a run, as a value: the step that meets a failure makes its lines there, with the
// path it concerns and the system's reason taken at that moment, and returns them up to
// `main`, which alone ends the run with them. Nothing below `main` prints an error line, removes
// the temporary file or ends the process, except the two paths that can't return: memory that
// runs out (messages.h) and a console that can't be written.
#ifndef VEK_RUN_ERROR_H
#define VEK_RUN_ERROR_H

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vek {

// The problems that stopped the run, each a line that ends in a newline: the first goes on the
// "ERROR: " line, the others on lines of their own below it.
struct run_error {
    std::vector<std::string> problems;
    run_error() = default;
    run_error(std::string problem) : problems{std::move(problem)} {}
    explicit run_error(std::vector<std::string> all) : problems(std::move(all)) {}
};

// What a step that makes something gives: the thing, or what stopped the run.
template <typename T>
class step_result {
public:
    step_result(T value) : value_(std::move(value)) {}
    step_result(run_error error) : error_(std::move(error)) {}
    explicit operator bool() const { return value_.has_value(); }
    T& operator*() { return *value_; }
    const T& operator*() const { return *value_; }
    T* operator->() { return &*value_; }
    const T* operator->() const { return &*value_; }
    const run_error& error() const { return error_; }

private:
    std::optional<T> value_;
    run_error error_;
};

// What a step that only acts gives: nothing, or what stopped the run.
using step_error = std::optional<run_error>;

}  // namespace vek

#endif
