// Stands in for other programs in the Windows tests:
//   windows_helper hold <path> <milliseconds>
//       opens the file the way a program that reads it does (shared for reading only, so
//       that it can't be deleted or replaced meanwhile), prints "held", waits, and lets go;
//   windows_helper console-event <process id> c|break
//       joins the console of that process and sends Ctrl-C or Ctrl-Break to every process
//       on it, as pressing the keys in its window does.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "hold") == 0) {
        const HANDLE file = CreateFileA(argv[2], GENERIC_READ, FILE_SHARE_READ, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) return 2;
        std::printf("held\n");
        std::fflush(stdout);
        Sleep(static_cast<DWORD>(std::atoi(argv[3])));
        CloseHandle(file);
        return 0;
    }
    if (argc == 4 && std::strcmp(argv[1], "console-event") == 0) {
        FreeConsole();
        if (!AttachConsole(static_cast<DWORD>(std::atoi(argv[2])))) return 3;
        SetConsoleCtrlHandler(nullptr, TRUE);  // this helper itself stays
        const DWORD event = std::strcmp(argv[3], "break") == 0 ? CTRL_BREAK_EVENT : CTRL_C_EVENT;
        return GenerateConsoleCtrlEvent(event, 0) ? 0 : 4;
    }
    return 1;
}
