// Stands in for other programs in the Windows tests:
//   windows_helper hold <path> <milliseconds> [read|none|read-write|all|delete]
//       opens the file the way a program that reads it does, sharing it as named (for
//       reading only unless told), prints "held", waits, and lets go;
//   windows_helper map <path> <milliseconds>
//       maps the file into memory and closes its handle, as a program that reads its data
//       through the mapping does, prints "held", waits, and unmaps it;
//   windows_helper console-event <process id> c|break
//       joins the console of that process and sends Ctrl-C or Ctrl-Break to every process
//       on it, as pressing the keys in its window does;
//   windows_helper screen <process id> <text> <milliseconds> [<file>]
//       joins the console of that process a moment after it started (a process that counts
//       who shares its console would count this one too), waits until the text shows on its
//       screen, prints the screen's lines, and presses a key there (where a file is named,
//       once that file exists, as a user presses it after doing something else first);
//       status 5 where the text did not show in time, 6 where the process has no console
//       window, 7 where it ended before the key;
//   windows_helper detached <folder> <program> <argument>
//       runs the program in the folder with DETACHED_PROCESS and no standard handles, as
//       some launchers and schedulers do, and ends with its exit status.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::wstring wide(const char* text) {
    const int length = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    std::wstring converted(static_cast<std::size_t>(length > 0 ? length : 1), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text, -1, converted.data(), length);
    converted.resize(converted.size() - 1);
    return converted;
}

DWORD sharing_named(const char* name) {
    if (std::strcmp(name, "none") == 0) return 0;
    if (std::strcmp(name, "read-write") == 0) return FILE_SHARE_READ | FILE_SHARE_WRITE;
    if (std::strcmp(name, "all") == 0)
        return FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    if (std::strcmp(name, "delete") == 0) return FILE_SHARE_DELETE;
    return FILE_SHARE_READ;
}

}  // namespace

int main(int argc, char** argv) {
    if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "hold") == 0) {
        const HANDLE file = CreateFileW(wide(argv[2]).c_str(), GENERIC_READ,
                                        sharing_named(argc == 5 ? argv[4] : "read"), nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) return 2;
        std::printf("held\n");
        std::fflush(stdout);
        Sleep(static_cast<DWORD>(std::atoi(argv[3])));
        CloseHandle(file);
        return 0;
    }
    if (argc == 4 && std::strcmp(argv[1], "map") == 0) {
        const HANDLE file = CreateFileW(wide(argv[2]).c_str(), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) return 2;
        const HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
        const void* view =
            mapping == nullptr ? nullptr : MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
        CloseHandle(file);
        if (mapping != nullptr) CloseHandle(mapping);
        if (view == nullptr) return 2;
        std::printf("held\n");
        std::fflush(stdout);
        Sleep(static_cast<DWORD>(std::atoi(argv[3])));
        UnmapViewOfFile(view);
        return 0;
    }
    if (argc == 4 && std::strcmp(argv[1], "console-event") == 0) {
        FreeConsole();
        if (!AttachConsole(static_cast<DWORD>(std::atoi(argv[2])))) return 3;
        SetConsoleCtrlHandler(nullptr, TRUE);  // this helper itself stays
        const DWORD event = std::strcmp(argv[3], "break") == 0 ? CTRL_BREAK_EVENT : CTRL_C_EVENT;
        return GenerateConsoleCtrlEvent(event, 0) ? 0 : 4;
    }
    if ((argc == 5 || argc == 6) && std::strcmp(argv[1], "screen") == 0) {
        const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);  // before it joins the console
        const auto pid = static_cast<DWORD>(std::atoi(argv[2]));
        const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
        Sleep(1000);
        FreeConsole();
        if (!AttachConsole(pid) || GetConsoleWindow() == nullptr) return 6;
        const HANDLE screen =
            CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        const std::wstring wanted = wide(argv[3]);
        std::wstring lines;
        bool shown = false;
        for (DWORD waited = 0; !shown && waited <= static_cast<DWORD>(std::atoi(argv[4]));
             waited += 50) {
            if (waited > 0) Sleep(50);
            CONSOLE_SCREEN_BUFFER_INFO info{};
            if (!GetConsoleScreenBufferInfo(screen, &info)) return 6;
            lines.clear();
            for (SHORT row = 0; row <= info.dwCursorPosition.Y; ++row) {
                std::wstring line(static_cast<std::size_t>(info.dwSize.X), L' ');
                DWORD read = 0;
                ReadConsoleOutputCharacterW(screen, line.data(), info.dwSize.X, COORD{0, row},
                                            &read);
                line.resize(read);
                while (!line.empty() && line.back() == L' ') line.pop_back();
                lines += line + L"\n";
            }
            shown = lines.find(wanted) != std::wstring::npos;
        }
        const int length = WideCharToMultiByte(
            CP_UTF8, 0, lines.data(), static_cast<int>(lines.size()), nullptr, 0, nullptr, nullptr);
        std::string text(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
        WideCharToMultiByte(CP_UTF8, 0, lines.data(), static_cast<int>(lines.size()), text.data(),
                            length, nullptr, nullptr);
        DWORD written = 0;
        if (argc == 6 && shown) {
            // The lines first, so that the test knows what is on the screen while it waits.
            WriteFile(output, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
            text.clear();
            const std::wstring file = wide(argv[5]);
            for (int waited = 0;
                 waited < 60000 && GetFileAttributesW(file.c_str()) == INVALID_FILE_ATTRIBUTES;
                 waited += 20)
                Sleep(20);
        }
        // A process that ended meanwhile was no longer waiting for a key.
        const bool ended = process != nullptr && WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
        const HANDLE keys =
            CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        nullptr, OPEN_EXISTING, 0, nullptr);
        INPUT_RECORD key{};
        key.EventType = KEY_EVENT;
        key.Event.KeyEvent.bKeyDown = TRUE;
        key.Event.KeyEvent.wRepeatCount = 1;
        key.Event.KeyEvent.wVirtualKeyCode = VK_SPACE;
        key.Event.KeyEvent.uChar.UnicodeChar = L' ';
        WriteConsoleInputW(keys, &key, 1, &written);
        // The lines go to the standard output this helper was started with.
        WriteFile(output, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
        return ended ? 7 : shown ? 0 : 5;
    }
    if (argc == 5 && std::strcmp(argv[1], "detached") == 0) {
        std::wstring command = L"\"" + wide(argv[3]) + L"\" \"" + wide(argv[4]) + L"\"";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION started{};
        if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS,
                            nullptr, wide(argv[2]).c_str(), &startup, &started)) {
            return 3;
        }
        WaitForSingleObject(started.hProcess, INFINITE);
        DWORD status = 3;
        GetExitCodeProcess(started.hProcess, &status);
        CloseHandle(started.hProcess);
        CloseHandle(started.hThread);
        return static_cast<int>(status);
    }
    return 1;
}
