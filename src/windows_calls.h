// The calls the Windows sides of the file layer share; not part of the seam. Paths reach the
// layer in UTF-8 and go to the system as UTF-16.
#ifndef VEK_WINDOWS_CALLS_H
#define VEK_WINDOWS_CALLS_H

#include <string>
#include <string_view>

#include <windows.h>

namespace vek {

// Empty when `text` has bytes that `code_page` has no character for, unless `replacing`
// lets them stand as replacement characters.
std::wstring to_wide(std::string_view text, UINT code_page, bool replacing = false);

std::string from_wide(std::wstring_view text, UINT code_page);

// The full path the system makes of `path`; empty where it makes none.
std::wstring full_path(const std::wstring& path);

// The UTF-16 path the system is given for a UTF-8 path: as it is while its full form stays
// below the classic limit (248 characters, which leaves room for a file name in a folder);
// past it the full path in the \\?\ form. A path given in the \\?\ or \\.\ form is put in
// the form the system would have made of it. Empty when `path` is not UTF-8, so that the
// call fails.
std::wstring system_path(const std::string& path);

// A full path the system gave, as a message shows it and `system_path` takes it back: without
// the \\?\ form, which the system uses for any length ("\\?\C:\x" is "C:\x", and
// "\\?\UNC\server\x" is "\\server\x"). Other forms stay as they are.
std::string shown_path(const std::wstring& path);

// A name folded to upper case the way the system compares file names, in UTF-8.
std::string folded(const std::string& name);

// What `open_for_reading` returns when the process has no descriptor free: the member itself
// may well be there, and can be opened once others are closed.
constexpr int no_descriptor_free = -2;

// The status a console event ends the process with (ending_signals_win32.cpp): that of an
// interrupted console program until the console gives another.
void end_with_status_when_ending(UINT status);

}  // namespace vek

#endif
