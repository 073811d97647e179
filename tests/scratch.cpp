#include "scratch.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <functional>

#include <windows.h>
#else
#include <cstdlib>
#endif

namespace fs = std::filesystem;

namespace {

// One entry of a snapshot: a folder ("name/"), a file and its bytes ("name=bytes"), or a
// file past 1 MiB, one of the sparse stand-ins for huge members, by its size.
void add_entry(std::set<std::string>& entries, const std::string& where, const fs::path& path,
               bool folder, std::uintmax_t size) {
    if (folder) {
        entries.insert(where + "/");
    } else if (size > (64u << 20)) {
        // The huge sparse members of the size-limit tests, which no run writes, by size.
        entries.insert(where + " of " + std::to_string(size) + " bytes");
    } else if (size > (1u << 20)) {
        // Large files by a digest of every byte: FNV-1a over 64-bit words, whose every
        // step is one to one, so that any one word changed changes it.
        std::ifstream in(path, std::ios::binary);
        std::vector<char> chunk(1 << 20);
        std::uint64_t digest = 14695981039346656037u;
        while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) ||
               in.gcount() > 0) {
            const auto got = static_cast<std::size_t>(in.gcount());
            chunk.resize(got + 7, '\0');  // a short last word is padded with zeros
            for (std::size_t at = 0; at < got; at += 8) {
                std::uint64_t word;
                std::memcpy(&word, chunk.data() + at, sizeof word);
                digest = (digest ^ word) * 1099511628211u;
            }
            chunk.resize(1 << 20);
        }
        entries.insert(where + " of " + std::to_string(size) + " bytes, digest " +
                       std::to_string(digest));
    } else {
        entries.insert(where + "=" + read_file(path));
    }
}

#ifdef _WIN32
// Calls `visit` with the full path and the find data of every entry of `folder` (a \\?\ path),
// through the system's own calls: the C++ runtime's listing loses its way past 260 characters
// under Wine.
void for_each_entry(
    const std::wstring& folder,
    const std::function<void(const std::wstring&, const WIN32_FIND_DATAW&)>& visit) {
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        visit(folder + L"\\" + name, found);
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

void list_below(const std::wstring& folder, const std::string& prefix,
                std::set<std::string>& entries) {
    for_each_entry(folder, [&](const std::wstring& path, const WIN32_FIND_DATAW& found) {
        const std::string where = prefix + fs::path(std::wstring(found.cFileName)).u8string();
        const bool is_folder = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        const std::uintmax_t size =
            (std::uintmax_t{found.nFileSizeHigh} << 32) | found.nFileSizeLow;
        add_entry(entries, where, fs::path(path), is_folder, size);
        if (is_folder) list_below(path, where + "/", entries);
    });
}

void remove_tree(const std::wstring& folder) {
    for_each_entry(folder, [](const std::wstring& path, const WIN32_FIND_DATAW& found) {
        SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            remove_tree(path);
        else
            DeleteFileW(path.c_str());
    });
    RemoveDirectoryW(folder.c_str());
}
#endif

}  // namespace

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::set<std::string> snapshot(const fs::path& folder) {
    std::set<std::string> entries;
#ifdef _WIN32
    std::wstring whole = fs::absolute(folder).make_preferred().wstring();
    if (whole.rfind(L"\\\\?\\", 0) != 0) whole = L"\\\\?\\" + whole;
    list_below(whole, "", entries);
#else
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string where =
            entry.path().generic_u8string().substr(folder.generic_u8string().size() + 1);
        const bool regular = entry.is_regular_file();
        add_entry(entries, where, entry.path(), !regular, regular ? entry.file_size() : 0);
    }
#endif
    return entries;
}

std::set<std::string> names_below(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        names.insert(entry.path().generic_u8string().substr(folder.generic_u8string().size() + 1) +
                     (entry.is_directory() ? "/" : ""));
    }
    return names;
}

#ifdef _WIN32
void remove_scratch_folder(const fs::path& folder) { remove_tree(L"\\\\?\\" + folder.wstring()); }

fs::path make_scratch_folder() {
    static unsigned count = 0;
    for (;;) {
        const fs::path folder = fs::temp_directory_path() /
                                ("vek_packer_" + std::to_string(GetCurrentProcessId()) + "_" +
                                 std::to_string(GetTickCount64()) + "_" + std::to_string(++count));
        if (fs::create_directory(folder)) return folder;
    }
}
#else
void remove_scratch_folder(const fs::path& folder) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

fs::path make_scratch_folder() {
    std::string pattern = (fs::temp_directory_path() / "vek_packer_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    return pattern;
}
#endif
