// Presses OK on every message box of other processes in this Wine prefix,
// as the user at the machine would; prints how many it found.
#include <windows.h>

#include <cstdio>
#include <string_view>

namespace {

BOOL CALLBACK press_ok(HWND window, LPARAM count) {
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  char name[16] = {};
  if (process == GetCurrentProcessId() || GetClassNameA(window, name, sizeof name) == 0 ||
      std::string_view(name) != "#32770" || GetDlgItem(window, 0xFFFF) == nullptr) {
    return TRUE;
  }
  if (PostMessageA(window, WM_COMMAND, IDOK, 0)) {
    ++*reinterpret_cast<int*>(count);
  }
  return TRUE;
}

} // namespace

int main() {
  int count = 0;
  EnumWindows(press_ok, reinterpret_cast<LPARAM>(&count));
  std::printf("pressed OK on %d message box(es)\n", count);
  return count > 0 ? 0 : 1;
}
