// The few file operations the standard library does not offer portably: opening a member
// once to learn its type and size, creating a file only if it is new, replacing a file by a
// rename, and telling whether two paths name one file. POSIX and Windows versions.
#ifndef VEK_FILE_ACCESS_H
#define VEK_FILE_ACCESS_H

#include <cstdint>
#include <cstdio>
#include <string>

namespace vek {

// A block of `size` bytes for one member, or nullptr when there is not enough memory; given
// back with `release_member_buffer`. Linux is asked to back large blocks with huge pages: a
// member is read into fresh memory, and taking that in 4 KiB faults costs more than the copy.
char* allocate_member_buffer(std::int64_t size);
void release_member_buffer(char* buffer);

// Opens an existing file for reading in binary mode. Returns -1 on failure.
int open_for_reading(const std::string& path);

// The size of the open file, or -1 when it is not a regular file (a folder, a device).
std::int64_t regular_file_size(int fd);

// Reads until `count` bytes are in `buffer` or the file ends; returns the count read, or -1
// when a read fails.
std::int64_t read_up_to(int fd, char* buffer, std::int64_t count);

void close_file(int fd);

// Creates `path` for writing in binary mode only if no file of that name exists; an existing
// file is never opened. Returns nullptr on failure; `already_exists` tells that case apart.
std::FILE* create_new_file(const std::string& path, bool& already_exists);

// Hands the file's buffers to the system and waits until they are on disk.
bool flush_to_disk(std::FILE* file);

// Renames `from` to `to`, replacing a file already named `to`.
bool replace_file(const std::string& from, const std::string& to);

bool remove_file(const std::string& path);

// True when something (a file, a folder) has this name.
bool file_exists(const std::string& path);

// True when both paths exist and name the same file (compares the files, not the text).
bool same_file(const std::string& a, const std::string& b);

int process_id();

// While armed, an interrupt or termination signal removes `path` before the process ends.
// Does nothing where the file cannot be removed safely while it is open (Windows).
void remove_on_interrupt(const std::string& path);
void keep_on_interrupt();

}  // namespace vek

#endif
