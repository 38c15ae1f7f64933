#include "scope/server/library_messages.h"

#include <atomic>
#include <cstdint>
#include <string_view>
#include <thread>
#include <utility>

#if defined(_WIN32)
#include <windows.h>

#include <map>
#else
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

// In a sanitizer build: its reports go straight to the original standard
// error, so that a report written just before the process dies is not left
// in the pipe.
extern "C" void __sanitizer_set_report_fd(void* fd) __attribute__((weak));
#endif

namespace oxatool::scope {

namespace {
constexpr std::string_view kLinePrefix = "oxausb message: ";
} // namespace

std::string message_of_line(const std::string& line) {
  if (line.size() <= kLinePrefix.size() || line.compare(0, kLinePrefix.size(), kLinePrefix) != 0) {
    return {};
  }
  std::string text = line.substr(kLinePrefix.size());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.pop_back();
  }
  return text;
}

#if defined(_WIN32)

// The boxes are dialogs of the system's dialog class, owned by no window,
// in this process; the text is the box's static control.
struct LibraryMessages::Watch {
  Callback on_message;
  std::atomic<std::size_t> boxes_shown{0};
  HANDLE stop = nullptr;
  std::thread thread;

  // The library passes GBK bytes, which the box shows in the system's code
  // page: read back in that code page they are the bytes as passed, and as
  // GBK the text as meant, also where the box itself shows it garbled.
  static std::string utf8_of_gbk(const std::string& gbk) {
    constexpr UINT kGbk = 936;
    const int size = static_cast<int>(gbk.size());
    const int wide_size = MultiByteToWideChar(kGbk, 0, gbk.data(), size, nullptr, 0);
    if (wide_size <= 0) {
      return gbk;
    }
    std::wstring wide(static_cast<std::size_t>(wide_size), L'\0');
    MultiByteToWideChar(kGbk, 0, gbk.data(), size, wide.data(), wide_size);
    const int bytes =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), wide_size, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(bytes > 0 ? bytes : 0), '\0');
    if (bytes > 0) {
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), wide_size, out.data(), bytes, nullptr, nullptr);
    }
    return out;
  }

  static BOOL CALLBACK collect(HWND window, LPARAM into) {
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    char name[16] = {};
    if (process != GetCurrentProcessId() || GetClassNameA(window, name, sizeof name) == 0 ||
        std::string_view(name) != "#32770" || GetWindow(window, GW_OWNER) != nullptr) {
      return TRUE;
    }
    constexpr int kBoxTextId = 0xFFFF; // the text of a message box
    const HWND text = GetDlgItem(window, kBoxTextId);
    if (text == nullptr) {
      return TRUE;
    }
    std::string bytes(static_cast<std::size_t>(GetWindowTextLengthA(text)) + 1, '\0');
    bytes.resize(static_cast<std::size_t>(
        GetWindowTextA(text, bytes.data(), static_cast<int>(bytes.size()))));
    reinterpret_cast<std::map<HWND, std::string>*>(into)->emplace(window, utf8_of_gbk(bytes));
    return TRUE;
  }

  // A box counts as shown once its text is there, and as dismissed once
  // its window is gone (not when one look happens to miss it).
  void run() {
    constexpr DWORD kLookEveryMs = 100;
    std::map<HWND, std::string> shown;
    do {
      std::map<HWND, std::string> now;
      EnumWindows(collect, reinterpret_cast<LPARAM>(&now));
      for (const auto& [window, text] : now) {
        if (!text.empty() && shown.emplace(window, text).second) {
          on_message(text, Seen::Shown);
        }
      }
      for (auto box = shown.begin(); box != shown.end();) {
        if (IsWindow(box->first)) {
          ++box;
          continue;
        }
        on_message(box->second, Seen::Dismissed);
        box = shown.erase(box);
      }
      boxes_shown.store(shown.size());
    } while (WaitForSingleObject(stop, kLookEveryMs) == WAIT_TIMEOUT);
  }

  explicit Watch(Callback callback) : on_message(std::move(callback)) {
    stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (stop != nullptr) {
      thread = std::thread([this] { run(); });
    }
  }

  ~Watch() {
    if (stop != nullptr) {
      SetEvent(stop);
      thread.join();
      CloseHandle(stop);
    }
  }

  int original_stderr() const { return -1; }
  bool box_waiting() const { return boxes_shown.load() > 0; }
};

#else

// Standard error becomes a pipe's writing end; a thread copies what arrives
// to the original standard error and picks out the message lines.
struct LibraryMessages::Watch {
  Callback on_message;
  int original = -1; // the original standard error, kept open
  int reading = -1;  // the pipe's reading end
  int wake[2] = {-1, -1};
  std::thread thread;
  std::string line;

  static void write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::write(fd, data, size);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        return; // a closed standard error: the bytes go nowhere, as before
      }
      data += n;
      size -= static_cast<std::size_t>(n);
    }
  }

  void take(const char* data, std::size_t size) {
    write_all(original, data, size);
    constexpr std::size_t kLongestLine = 16384; // a longer one is not a message
    for (std::size_t i = 0; i < size; ++i) {
      if (data[i] != '\n') {
        if (line.size() < kLongestLine) {
          line.push_back(data[i]);
        }
        continue;
      }
      const std::string text = message_of_line(line);
      line.clear();
      if (!text.empty()) {
        on_message(text, Seen::Line);
      }
    }
  }

  // Until woken; then what is left in the pipe, without waiting.
  void run() {
    char buffer[4096];
    bool stopping = false;
    for (;;) {
      if (!stopping) {
        pollfd fds[2] = {{reading, POLLIN, 0}, {wake[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) {
            continue;
          }
          stopping = true;
        } else if (fds[1].revents != 0) {
          stopping = true;
          ::fcntl(reading, F_SETFL, ::fcntl(reading, F_GETFL) | O_NONBLOCK);
        }
      }
      const ssize_t n = ::read(reading, buffer, sizeof buffer);
      if (n > 0) {
        take(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && (stopping || errno != EAGAIN))) {
        return; // every writer gone, or stopping and the pipe empty
      }
    }
  }

  explicit Watch(Callback callback) : on_message(std::move(callback)) {
    int pipe_fds[2] = {-1, -1};
    original = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (original < 0 || ::pipe2(pipe_fds, O_CLOEXEC) != 0 || ::pipe2(wake, O_CLOEXEC) != 0 ||
        ::dup2(pipe_fds[1], STDERR_FILENO) < 0) {
      close_all(pipe_fds);
      return;
    }
    ::close(pipe_fds[1]); // standard error is now the only writing end
    reading = pipe_fds[0];
    report_to(original);
    thread = std::thread([this] { run(); });
  }

  static void report_to(int fd) {
    if (__sanitizer_set_report_fd != nullptr) {
      __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
    }
  }

  void close_all(int (&pipe_fds)[2]) {
    for (int fd : {pipe_fds[0], pipe_fds[1], wake[0], wake[1], original}) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
    original = wake[0] = wake[1] = -1;
  }

  ~Watch() {
    if (!thread.joinable()) {
      return;
    }
    // Standard error back first: whatever is written from now on goes
    // straight there, and the pipe holds only what came before.
    while (::dup2(original, STDERR_FILENO) < 0 && errno == EINTR) {
    }
    report_to(STDERR_FILENO);
    const char go = 1;
    while (::write(wake[1], &go, 1) < 0 && errno == EINTR) {
    }
    thread.join();
    int pipe_fds[2] = {reading, -1};
    close_all(pipe_fds);
  }

  int original_stderr() const { return thread.joinable() ? original : -1; }
  bool box_waiting() const { return false; } // the simulated card's lines wait for nobody
};

#endif

LibraryMessages::LibraryMessages(Callback on_message)
    : watch_(std::make_unique<Watch>(std::move(on_message))) {}

LibraryMessages::~LibraryMessages() = default;

int LibraryMessages::original_stderr() const {
  return watch_->original_stderr();
}

bool LibraryMessages::box_waiting() const {
  return watch_->box_waiting();
}

} // namespace oxatool::scope
