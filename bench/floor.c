/* The least work a packer must do per member, for the benchmark to measure vek_packer
 * against: one thread, open, fstat, read and close for each member, its bytes collected with
 * their 8-byte padding in a 1 MiB buffer that is written whenever it fills, the header and
 * the tables written once at the end, no console output, no temporary file. It writes the
 * same archive bytes as vek_packer for the same listing (the benchmark checks that).
 *
 *     floor <listing.QOR> <archive>
 *
 * Members are read from the folder named after the listing, '\' in names read as '/'. It
 * stops with status 1 and a line on standard error at the first failure. It builds for
 * Windows too (mingw-w64), where each member is opened by its path below the folder. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>
#define O_DIRECTORY 0
#else
#define O_BINARY 0
#endif

#define BUFFER_SIZE (1 << 20)

static char buffer[BUFFER_SIZE];
static size_t buffered;
static int64_t buffer_at; /* the archive offset of buffer[0] */
static int archive;

static void die(const char* what, const char* name) {
    fprintf(stderr, "floor: %s %s\n", what, name);
    exit(1);
}

static void put_u32(unsigned char* at, uint32_t value) {
    at[0] = (unsigned char)value;
    at[1] = (unsigned char)(value >> 8);
    at[2] = (unsigned char)(value >> 16);
    at[3] = (unsigned char)(value >> 24);
}

static void write_at(const void* bytes, size_t count, int64_t at) {
#ifdef _WIN32
    if (_lseeki64(archive, at, SEEK_SET) != at) die("cannot seek in", "the archive");
#endif
    while (count > 0) {
#ifdef _WIN32
        const int put = write(archive, bytes, (unsigned)count);
#else
        const ssize_t put = pwrite(archive, bytes, count, at);
#endif
        if (put <= 0) die("cannot write", "the archive");
        bytes = (const char*)bytes + put;
        count -= (size_t)put;
        at += put;
    }
}

static void flush_buffer(void) {
    write_at(buffer, buffered, buffer_at);
    buffer_at += (int64_t)buffered;
    buffered = 0;
}

/* Appends `count` zero bytes or, with `member` >= 0, that many bytes read from it. */
static void append(int member, size_t count, const char* name) {
    while (count > 0) {
        if (buffered == BUFFER_SIZE) flush_buffer();
        size_t room = BUFFER_SIZE - buffered;
        size_t want = count < room ? count : room;
        if (member < 0) {
            memset(buffer + buffered, 0, want);
        } else {
            const long long got = read(member, buffer + buffered, (unsigned)want);
            if (got <= 0) die("cannot read", name);
            want = (size_t)got;
        }
        buffered += want;
        count -= want;
    }
}

static int64_t record_size(size_t name_length) {
    const int64_t end = 12 + (int64_t)name_length + 1;
    return end + (4 - end % 4);
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: floor <listing.QOR> <archive>\n");
        return 1;
    }
    const int listing_file = open(argv[1], O_RDONLY | O_BINARY);
    struct stat status;
    if (listing_file < 0 || fstat(listing_file, &status) != 0) die("cannot open", argv[1]);
    char* listing = malloc((size_t)status.st_size + 1);
    if (listing == NULL) die("out of memory for", argv[1]);
    long long listing_size = read(listing_file, listing, (unsigned)status.st_size);
    if (listing_size != status.st_size) die("cannot read", argv[1]);
    close(listing_file);
    listing[listing_size] = '\0';
    size_t start = 0;
    if (listing_size >= 3 && memcmp(listing, "\xEF\xBB\xBF", 3) == 0) start = 3;

    /* The names: each line without its LF and a CR before it, cut at a zero byte. */
    size_t count = 0, capacity = 1024;
    char** names = malloc(capacity * sizeof *names);
    size_t* lengths = malloc(capacity * sizeof *lengths);
    for (size_t at = start; at < (size_t)listing_size;) {
        char* line = listing + at;
        char* lf = memchr(line, '\n', (size_t)listing_size - at);
        size_t length = lf != NULL ? (size_t)(lf - line) : (size_t)listing_size - at;
        at += length + (lf != NULL);
        if (length > 0 && line[length - 1] == '\r') --length;
        const size_t cut = strnlen(line, length);
        if (count == capacity) {
            capacity *= 2;
            names = realloc(names, capacity * sizeof *names);
            lengths = realloc(lengths, capacity * sizeof *lengths);
        }
        names[count] = line;
        lengths[count] = cut;
        ++count;
    }

    int64_t name_table_end = 16;
    for (size_t i = 0; i < count; ++i) name_table_end += record_size(lengths[i]);
    const int64_t tables_end = name_table_end + 4 * (int64_t)count;

    /* The member folder: the listing path up to its last '.' of the last component. */
    char* stem = strdup(argv[1]);
    char* slash = strrchr(stem, '/');
    char* dot = strrchr(slash != NULL ? slash : stem, '.');
    if (dot == NULL) die("no extension:", argv[1]);
    *dot = '\0';
#ifndef _WIN32
    const int members = open(stem, O_RDONLY | O_DIRECTORY);
    if (members < 0) die("cannot open", stem);
#endif

    archive = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_BINARY, 0666);
    if (archive < 0) die("cannot create", argv[2]);
    int64_t* offsets = malloc((count + 1) * sizeof *offsets);
    int64_t* sizes = malloc((count + 1) * sizeof *sizes);
    buffer_at = tables_end;
    int64_t position = tables_end;
    char name[4096];
    for (size_t i = 0; i < count; ++i) {
#ifdef _WIN32
        const size_t folder_length = strlen(stem);
        memcpy(name, stem, folder_length);
        name[folder_length] = '\\';
        memcpy(name + folder_length + 1, names[i], lengths[i]);
        name[folder_length + 1 + lengths[i]] = '\0';
        const int member = open(name, O_RDONLY | O_BINARY);
#else
        memcpy(name, names[i], lengths[i]);
        name[lengths[i]] = '\0';
        for (char* c = name; *c != '\0'; ++c) {
            if (*c == '\\') *c = '/';
        }
        const int member = openat(members, name, O_RDONLY);
#endif
        if (member < 0 || fstat(member, &status) != 0 || !S_ISREG(status.st_mode)) {
            die("cannot open", name);
        }
        const int64_t data_offset = position + (8 - position % 8);
        append(-1, (size_t)(data_offset - position), name);
        append(member, (size_t)status.st_size, name);
        close(member);
        offsets[i] = data_offset;
        sizes[i] = status.st_size;
        position = data_offset + status.st_size;
    }
    append(-1, (size_t)(8 - position % 8), "");
    flush_buffer();

    /* The header, the entry records and the offset table, in one write. */
    unsigned char* tables = calloc(1, (size_t)tables_end);
    memcpy(tables, "VEKF\x02", 5);
    put_u32(tables + 8, (uint32_t)count);
    put_u32(tables + 12, (uint32_t)(name_table_end - 16));
    int64_t record = 16;
    for (size_t i = 0; i < count; ++i) {
        put_u32(tables + record, (uint32_t)offsets[i]);
        put_u32(tables + record + 4, (uint32_t)sizes[i]);
        memcpy(tables + record + 12, names[i], lengths[i]);
        put_u32(tables + name_table_end + 4 * (int64_t)i, (uint32_t)(record - 16));
        record += record_size(lengths[i]);
    }
    write_at(tables, (size_t)tables_end, 0);
    if (close(archive) != 0) die("cannot close", argv[2]);
    return 0;
}
