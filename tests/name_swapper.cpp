// Swaps two names in a loop, the way another local user races a program that looks a name up
// twice: renameat2 with RENAME_EXCHANGE, so that both names exist at every moment and each
// names now one file, now the other. Runs until it is killed, or for the given seconds.
//   name_swapper FIRST SECOND [SECONDS]
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: name_swapper FIRST SECOND [SECONDS]\n");
        return 2;
    }
    const time_t end = time(nullptr) + (argc > 3 ? atoi(argv[3]) : 60);
    while (time(nullptr) < end) {
        if (renameat2(AT_FDCWD, argv[1], AT_FDCWD, argv[2], RENAME_EXCHANGE) != 0) {
            perror("renameat2");
            return 1;
        }
    }
    return 0;
}
