// Stands in for another local user who watches a folder the way such races are run: once a
// file is moved to a temporary name of the packer's (the previous archive, after the run has
// exchanged the names), it exchanges that name with the archive's, once, at once. With "move",
// it moves that file to NAME instead (another program that takes the previous archive away).
//   exchange_watcher FOLDER ARCHIVE [SECONDS]
//   exchange_watcher FOLDER NAME SECONDS move
// Prints "watching" once it watches; ends after the exchange or the move, or after SECONDS
// (10).
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: exchange_watcher FOLDER ARCHIVE [SECONDS]\n");
        return 2;
    }
    const int folder = open(argv[1], O_RDONLY | O_DIRECTORY);
    const int watch = inotify_init1(IN_CLOEXEC);
    if (folder < 0 || watch < 0 || inotify_add_watch(watch, argv[1], IN_MOVED_TO) < 0) {
        perror("exchange_watcher");
        return 1;
    }
    printf("watching\n");
    fflush(stdout);
    const time_t end = time(nullptr) + (argc > 3 ? atoi(argv[3]) : 10);
    const unsigned how =
        argc > 4 && strcmp(argv[4], "move") == 0 ? RENAME_NOREPLACE : RENAME_EXCHANGE;
    alignas(inotify_event) char events[4096];
    while (time(nullptr) < end) {
        pollfd ready{watch, POLLIN, 0};
        if (poll(&ready, 1, 100) <= 0) continue;
        const ssize_t got = read(watch, events, sizeof events);
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if (event->len == 0 || strncmp(event->name, ".vek_packer-", 12) != 0) continue;
            if (renameat2(folder, event->name, folder, argv[2], how) != 0) {
                perror("renameat2");
                return 1;
            }
            return 0;
        }
    }
    return 3;
}
