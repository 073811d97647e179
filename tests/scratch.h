// Scratch folders, one of its own for every test, and what the tests read and write in them.
#ifndef VEK_TESTS_SCRATCH_H
#define VEK_TESTS_SCRATCH_H

#include <filesystem>
#include <set>
#include <string>

// A new, empty folder below the system's temporary folder that no other test uses, and its
// removal with all it holds (on Windows also past 260 characters).
std::filesystem::path make_scratch_folder();
void remove_scratch_folder(const std::filesystem::path& folder);

// The bytes of a file; empty where it can't be read.
std::string read_file(const std::filesystem::path& file);

// Every file and folder below `folder`, with its content, to tell what a run changed: a folder
// as "name/", a file and its bytes as "name=bytes", a file past 1 MiB by its size and a digest
// of every byte, and one past 64 MiB (the sparse stand-ins of huge members) by its size.
std::set<std::string> snapshot(const std::filesystem::path& folder);

// The names of every file ("name") and folder ("name/") below `folder`.
std::set<std::string> names_below(const std::filesystem::path& folder);

#endif
