/* The ways a large member can be copied into an archive, side by side: copies the files named
 * on the command line into OUT one after the other, each on an 8-byte boundary after a
 * 16-byte start, as vek_packer lays out its members, in one way:
 *
 *   copy_choices OUT system|PIECE_KIB [reserve] FILE...
 *
 * "system" is the system's copy (copy_file_range), a number is read/write in pieces of that
 * many KiB; "reserve" first reserves each member's blocks (fallocate). The bench times each
 * against cat of the same files. Linux only. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static void fail(const char* what) {
    perror(what);
    exit(1);
}

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: copy_choices OUT system|PIECE_KIB [reserve] FILE...\n");
        return 2;
    }
    const int by_system = strcmp(argv[2], "system") == 0;
    const size_t piece = by_system ? 0 : (size_t)atol(argv[2]) << 10;
    int first = 3;
    const int reserve = strcmp(argv[3], "reserve") == 0;
    if (reserve) ++first;
    char* buffer = piece ? malloc(piece) : NULL;
    if (piece && !buffer) fail("malloc");
    const int out = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) fail(argv[1]);
    off_t at = 16;
    for (int i = first; i < argc; ++i) {
        const int in = open(argv[i], O_RDONLY | O_CLOEXEC);
        struct stat status;
        if (in < 0 || fstat(in, &status) != 0) fail(argv[i]);
        const off_t size = status.st_size;
        if (reserve) (void)fallocate(out, 0, at, size);
        off_t from = 0, to = at;
        while (to - at < size) {
            ssize_t done;
            if (by_system) {
                done = copy_file_range(in, &from, out, &to, (size_t)(size - (to - at)), 0);
            } else {
                const size_t want =
                    (size_t)(size - (to - at)) < piece ? (size_t)(size - (to - at)) : piece;
                done = pread(in, buffer, want, from);
                if (done > 0) {
                    for (ssize_t put = 0; put < done;) {
                        const ssize_t n = pwrite(out, buffer + put, (size_t)(done - put), to + put);
                        if (n <= 0) fail("pwrite");
                        put += n;
                    }
                    from += done;
                    to += done;
                }
            }
            if (done <= 0) fail(argv[i]);
        }
        close(in);
        at = (to + 7) & ~(off_t)7;
    }
    if (close(out) != 0) fail("close");
    free(buffer);
    return 0;
}
