// Stands in for a run whose console is busy when an interrupt comes: its thread writes numbered
// lines without end while another thread ends the run as an interrupt would, through the very
// handler and steps a run registers (on Windows the console event's handler, on its own thread
// while the run's thread goes on writing). A temporary archive is made first, as in the data
// pass, so that the ending has it to remove.
//   ending_helper FOLDER LINES
// The interrupt comes once LINES lines have been collected.
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "console_output.h"
#include "ending_signals.h"
#include "file_access_shared.h"
#include "paths.h"
#include "temporary_file.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    vek::open_standard_descriptors();
    vek::handle_ending_signals();
    std::string path = argv[1];
    if (!vek::is_path_separator(path.back())) path += '/';
    const vek::folder in = vek::open_folder(path);
    const vek::file_target target = vek::find_target(in, "game.VEK");
    vek::say_when_interrupted("vek_packer: interrupted; no archive was made.\n");
    if (vek::create_temporary_file(target) == nullptr) return 3;
    const long before_interrupt = std::atol(argv[2]);
    std::atomic<long> collected{0};
    std::thread interrupter;
    vek::start_on_own_thread(interrupter, [&collected, before_interrupt] {
        while (collected.load() < before_interrupt) std::this_thread::yield();
        vek::end_as_if_interrupted();
    });
    for (long line = 0;; ++line) {
        if (!vek::write_console("line " + std::to_string(line) + "\n")) return 4;
        collected = line + 1;
    }
}
