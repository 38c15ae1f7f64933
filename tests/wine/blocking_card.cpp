// A card whose GetData blocks in the system: ReadFile on an anonymous pipe
// that StartAD (or GetDataOnce, for its one read) opens and nothing ever
// writes to. A read ends only when it is
// cancelled (CancelSynchronousIo); StopAD closes the pipe, but only once no
// read is in progress, so that closing it cannot stand in for the cancel.
// Only what the tool's run calls, all exported (none is marked, so MinGW
// exports every one); the test asks blocking_card_report.
#include <oxausb.h>

#include <windows.h>

#include <atomic>

namespace {

HANDLE read_end = nullptr;
HANDLE write_end = nullptr;
std::atomic<int> reading{0};
std::atomic<int> aborted{0};
std::atomic<int> read_at_stop{0};

} // namespace

char StartAD() {
  return CreatePipe(&read_end, &write_end, nullptr, 0) ? 0 : 2;
}

void GetData(unsigned short* samples, unsigned short count, unsigned char* status) {
  ++reading;
  DWORD got = 0;
  const BOOL ok = ReadFile(read_end, samples, count * 2u, &got, nullptr);
  if (!ok && GetLastError() == ERROR_OPERATION_ABORTED) {
    ++aborted;
  }
  *status = ok && got == count * 2u ? 0 : 1;
  --reading;
}

// A single shot has no session: a pipe of its own for the one read, closed
// before it returns, as the library's GetDataOnce closes its pipes.
void GetDataOnce(unsigned short* samples, unsigned short count, unsigned char* status) {
  if (CreatePipe(&read_end, &write_end, nullptr, 0) == 0) {
    *status = 2;
    return;
  }
  GetData(samples, count, status);
  CloseHandle(read_end);
  CloseHandle(write_end);
  read_end = write_end = nullptr;
}

char StopAD() {
  read_at_stop = reading.load();
  if (read_at_stop != 0) {
    return 1;
  }
  CloseHandle(read_end);
  CloseHandle(write_end);
  read_end = write_end = nullptr;
  return 0;
}

// Reads ended by a cancel; reads still in progress when StopAD came.
extern "C" void blocking_card_report(int* cancelled, int* at_stop) {
  *cancelled = aborted.load();
  *at_stop = read_at_stop.load();
}
