// Message boxes: recorded, echoed to standard error in UTF-8, dismissed at
// once or by the test as a user would.
#include "platform/sim/sim_internal.h"

#include <algorithm>
#include <cstdio>

#if !defined(_WIN32)
#include <cerrno>
#include <iconv.h>
#endif

namespace oxasim {

// Does not report failure: bytes that cannot be decoded become U+FFFD, and if the converter itself
// cannot be used the input comes back unchanged, so a caller may still get GBK bytes.
std::string GbkToUtf8(std::string_view gbk) {
  if (gbk.empty()) {
    return {};
  }
#if defined(_WIN32)
  // Character by character, so that a byte that is not valid GBK becomes
  // U+FFFD as with iconv, whatever the system's default character.
  constexpr UINT kGbk = 936;
  std::wstring utf16;
  for (std::size_t i = 0; i < gbk.size();) {
    // A lead byte at the very end has no partner to read, so it is tried alone and ends up as
    // U+FFFD instead of reading past the view.
    const std::size_t n =
        ::IsDBCSLeadByteEx(kGbk, static_cast<BYTE>(gbk[i])) && i + 1 < gbk.size() ? 2u : 1u;
    wchar_t wide[2];
    const int got = ::MultiByteToWideChar(kGbk, MB_ERR_INVALID_CHARS, gbk.data() + i,
                                          static_cast<int>(n), wide, 2);
    if (got > 0) {
      utf16.append(wide, static_cast<std::size_t>(got));
      i += n;
    } else {
      utf16.push_back(L'\xFFFD');
      // Only one byte is skipped even when a pair failed, so the second byte gets its own chance
      // to decode.
      ++i;
    }
  }
  const int wideSize = static_cast<int>(utf16.size());
  const int bytes =
      ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), wideSize, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) {
    return std::string(gbk);
  }
  std::string utf8(static_cast<std::size_t>(bytes), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), wideSize, utf8.data(), bytes, nullptr, nullptr);
  return utf8;
#else
  iconv_t cd = ::iconv_open("UTF-8", "GBK");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    return std::string(gbk);
  }
  std::string in(gbk);
  // For 3 input bytes this gives 16 output bytes, while replacing each of them with U+FFFD takes
  // 9.
  std::string out(in.size() * 4 + 4, '\0');
  char* inPtr = in.data();
  std::size_t inLeft = in.size();
  char* outPtr = out.data();
  std::size_t outLeft = out.size();
  while (inLeft > 0) {
    // On an error iconv leaves the pointers at the bad sequence, with what it converted before
    // that already in the output. The loop therefore resumes from there and loses nothing.
    if (::iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft) != static_cast<std::size_t>(-1)) {
      break;
    }
    if (errno == E2BIG) {
      break; // cannot happen: four output bytes per input byte suffice
    }
    // An invalid or cut-off sequence: one byte becomes U+FFFD.
    ++inPtr;
    --inLeft;
    if (outLeft >= 3) {
      *outPtr++ = '\xEF';
      *outPtr++ = '\xBF';
      *outPtr++ = '\xBD';
      outLeft -= 3;
    }
  }
  ::iconv_close(cd);
  out.resize(out.size() - outLeft);
  return out;
#endif
}

// Returns a copy made under the lock, oldest first, in the bytes the caller passed: only the echo
// is converted to UTF-8.
std::vector<std::string> Messages() {
  detail::State& s = detail::S();
  detail::Lock lock(s.mutex);
  return std::vector<std::string>(s.messages.texts.begin(), s.messages.texts.end());
}

void SetMessageBoxBlocking(bool blocking) {
  detail::State& s = detail::S();
  detail::Lock lock(s.mutex);
  s.messages.blocking = blocking;
  if (!blocking) {
    // Emptying the list releases every waiting box at once, since each waits for its own number to
    // be gone.
    s.messages.showing.clear();
    s.messages.dismissed.notify_all();
    s.control.notify_all();
  }
}

void SetMessageBoxQuiet(bool quiet) {
  detail::State& s = detail::S();
  detail::Lock lock(s.mutex);
  s.messages.quiet = quiet;
}

bool MessageBoxShowing() {
  detail::State& s = detail::S();
  detail::Lock lock(s.mutex);
  return !s.messages.showing.empty();
}

// Dismisses the oldest box only, and does nothing when none is showing. With boxes 4 and 5 up,
// both threads wake, 4 returns and 5 goes back to waiting.
void DismissMessageBox() {
  detail::State& s = detail::S();
  detail::Lock lock(s.mutex);
  if (!s.messages.showing.empty()) {
    s.messages.showing.pop_front();
    s.messages.dismissed.notify_all();
    s.control.notify_all();
  }
}

// Sees only boxes shown while blocking is on, as others never enter the list. False means the time
// ran out with none showing.
bool WaitForMessageBox(DWORD timeoutMs) {
  detail::State& s = detail::S();
  detail::Lock lock(s.mutex);
  auto showing = [&] { return !s.messages.showing.empty(); };
  if (timeoutMs == INFINITE) {
    s.control.wait(lock, showing);
    return true;
  }
  return s.control.wait_for(lock, std::chrono::milliseconds(timeoutMs), showing);
}

} // namespace oxasim

namespace platform::backend {

int MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType) {
  using namespace oxasim::detail;
  constexpr int kIdOk = 1;
  State& s = S();
  Lock lock(s.mutex);
  oxasim::Call call = NewCall(oxasim::Op::MessageBoxA);
  call.parameter = reinterpret_cast<std::uintptr_t>(hWnd);
  call.length = uType;
  call.text = lpText != nullptr ? lpText : "";
  if (lpCaption != nullptr) {
    call.name = lpCaption;
  }
  // An injected fault comes before the text is recorded, so a failed call leaves nothing in
  // Messages().
  if (const std::optional<DWORD> fault = TakeFault(s, oxasim::Op::MessageBoxA, Target{})) {
    FailCall(s, call, *fault);
    return 0;
  }
  s.messages.texts.push_back(call.text);
  if (s.messages.texts.size() > kMaxMessagesKept) {
    s.messages.texts.pop_front();
  }
#if defined(_WIN32)
  if (!s.messages.print) {
    // The real box, with the arguments as given; the simulator stays usable
    // by other threads while the user reads it.
    lock.unlock();
    const int result = ::MessageBoxA(hWnd, lpText, lpCaption, uType);
    // Read before the lock is taken again, which could overwrite the thread's last error.
    const DWORD error = result == 0 ? ::GetLastError() : 0;
    lock.lock();
    call.result = static_cast<DWORD>(result);
    if (result == 0) {
      FailCall(s, call, error);
      return 0;
    }
    SucceedCall(s, call);
    return result;
  }
#endif
  if (!s.messages.quiet) {
    const std::string line = "oxausb message: " + oxasim::GbkToUtf8(call.text) + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  }
  if (s.messages.blocking) {
    const std::uint64_t box = s.messages.next++;
    s.messages.showing.push_back(box);
    s.control.notify_all();
    // The wait gives up the lock, without which no other thread could dismiss the box.
    s.messages.dismissed.wait(lock, [&] {
      return std::find(s.messages.showing.begin(), s.messages.showing.end(), box) ==
             s.messages.showing.end();
    });
  }
  // The answer is OK whatever buttons `uType` asks for.
  call.result = static_cast<DWORD>(kIdOk);
  SucceedCall(s, call);
  return kIdOk;
}

} // namespace platform::backend
