// The card's driver as the file services reach it: opening the interface and
// its pipes, reads, writes, control requests and closing.
#include "platform/sim/firmware.h"
#include "platform/sim/replay.h"
#include "platform/sim/sim_internal.h"

#include <algorithm>
#include <cstring>

namespace platform::backend {

using namespace oxasim::detail;
using oxasim::Bytes;
using oxasim::Call;
using oxasim::Op;

namespace {

// The driver's values, written out here on purpose rather than taken from the
// core's headers: the simulator is an independent check of the core.
constexpr DWORD kControlReadCode = 0x8000200Cu;
// Both control codes carry a ControlRequest on the interface handle. The read code is accepted
// only with the identity selector, the write code only with the sample-read selector.
constexpr DWORD kControlWriteCode = 0x80002010u;
// Needs no request block: the handle it is sent on says which pipe to reset.
constexpr DWORD kResetPipeCode = 0x00220008u;
constexpr DWORD kSelectorSampleRead = 0x471u;
constexpr DWORD kSelectorIdentity = 0x472u;
constexpr DWORD kFileFlagOverlapped = 0x40000000u;

// The ControlRequest block as the driver reads it: Reserved u32 @0, Length u32
// @4, Buffer (an address) @8, Selector u32 after it; 16 bytes where addresses
// are 32 bits wide, 24 (Buffer u64, 4 bytes of padding at the end) where 64.
constexpr std::size_t kRequestSize = sizeof(void*) == 4 ? 16u : 24u;
// The selector follows the address: 8 + 4 = 12 or 8 + 8 = 16.
constexpr std::size_t kSelectorOffset = sizeof(void*) == 4 ? 12u : 16u;
constexpr std::size_t kSampleReadPacketSize = 6;

// The decoded values, not an overlay for the caller's bytes: DecodeRequest fills it field by
// field.
struct ControlRequest {
  std::uint32_t reserved;
  std::uint32_t length;
  std::uintptr_t buffer;
  std::uint32_t selector;
};

// Works byte by byte, so the source needs no alignment and the host's byte order does not matter.
// Each byte is widened before its shift, which keeps a high top byte out of a sign bit. Bytes 71
// 04 00 00 give 0x471.
std::uint32_t LoadLe32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The caller must already have checked that the block has kRequestSize bytes, since nothing here
// tests a length.
ControlRequest DecodeRequest(const std::uint8_t* p) {
  ControlRequest r{};
  r.reserved = LoadLe32(p);
  r.length = LoadLe32(p + 4);
  std::uint64_t address = LoadLe32(p + 8);
  // With 32-bit addresses the bytes at offset 12 are the selector, so they must not be merged into
  // the address.
  if (sizeof(void*) == 8) {
    address |= static_cast<std::uint64_t>(LoadLe32(p + 12)) << 32;
  }
  r.buffer = static_cast<std::uintptr_t>(address);
  r.selector = LoadLe32(p + kSelectorOffset);
  return r;
}

// Waits once, without a predicate, and gives up the mutex meanwhile. Wake-ups may be spurious or
// meant for something else, so a caller has to loop and test its whole condition again.
void WaitFor(std::condition_variable& changed, Lock& lock,
             const std::optional<Clock::time_point>& until) {
  if (until) {
    changed.wait_until(lock, *until);
  } else {
    changed.wait(lock);
  }
}

// After a change on the sample side: the readers of PIPE00 hear of it only
// when a time-driven status (overflow, time-out) may now be due sooner than
// they would wake by themselves.
void SampleSideChanged(State& s, Card& card) {
  if (!card.attached) { // a removal that the card made as it served a block
    CardsChanged(s);
    WakeCard(card);
  } else if ((card.replyWaiters > 0 && card.packetsQueued != card.packetsSeen) ||
             card.replyWaiters > 1) {
    // A status went out as blocks were served; or more than one reader waits,
    // and the deadline kept is only the last one's.
    card.replyChanged.notify_all();
  } else if (card.replyWaiters == 1 && HasTimedEvents(card)) {
    // With a single reader the kept deadline is its own. If it sleeps until a time-out in 500 ms
    // and an overflow is now due in 200 ms, it must be woken to shorten its wait. A reader without
    // a deadline holds time_point::max(), so whatever comes due is earlier.
    const std::optional<Clock::time_point> next = NextTimedEvent(card);
    if (next && *next < card.replyDeadline) {
      card.replyChanged.notify_all();
    }
  }
}

// Looks up a file handle for a transfer; on failure the call is recorded.
std::shared_ptr<FileObject> FileFor(State& s, Call& call, HANDLE h) {
  // The returned shared pointer keeps the file alive while a read waits with the mutex released,
  // even if another thread closes the handle.
  std::shared_ptr<Object> object = FindHandle(s, h);
  if (!object || object->kind != Kind::File) {
    FailCall(s, call, ERROR_INVALID_HANDLE);
    return nullptr;
  }
  auto file = std::static_pointer_cast<FileObject>(object);
  if (Logging(s)) {
    call.target = file->path;
  }
  return file;
}

// Blocks until a packet is queued and hands over at most one per call; what does not fit stays at
// the head of the queue for the next read. Removal is tested first, then cancellation, then data,
// so a reply still queued is not delivered once the card is gone.
BOOL ReadReplyPipe(State& s, Lock& lock, Call& call, const FileObject& file, Card& card,
                   std::uint8_t* out, DWORD length, LPDWORD read) {
  // Ties the wait to this file and to its condition variable, so that CloseHandle can find the
  // read, cancel it and wake it.
  PendingScope pending(s, card.replyChanged, file);
  for (;;) {
    if (!card.attached) {
      return FailCall(s, call, ERROR_DEVICE_NOT_CONNECTED);
    }
    if (pending.cancelled()) {
      return FailCall(s, call, ERROR_OPERATION_ABORTED);
    }
    // Runs before the queue is tested because it may itself queue an overflow or time-out status.
    // A reader woken by its deadline then finds that packet in the same pass.
    Advance(card, Clock::now());
    if (!card.replies.empty()) {
      const std::size_t n = TakeReply(card, out, length);
      if (Logging(s)) {
        call.data.assign(out, out + n);
      }
      *read = static_cast<DWORD>(n);
      return SucceedCall(s, call);
    }
    const std::optional<Clock::time_point> next = NextTimedEvent(card);
    // The count, the deadline and the packet number are published before the mutex is released by
    // the wait. SampleSideChanged compares against them to decide whether this reader has to wake.
    ++card.replyWaiters;
    card.replyDeadline = next.value_or(Clock::time_point::max());
    card.packetsSeen = card.packetsQueued;
    WaitFor(card.replyChanged, lock, next);
    --card.replyWaiters;
  }
}

// Blocks until the card has acquired the bytes for the read, capped at what has been requested
// from it: a read of 1024 bytes with 512 outstanding returns 512. With no request outstanding it
// waits for one to arrive.
BOOL ReadDataPipe(State& s, Lock& lock, Call& call, const FileObject& file, Card& card,
                  std::uint8_t* out, DWORD length, LPDWORD read) {
  PendingScope pending(s, card.dataChanged, file);
  bool draining = false;
  // Each way out of the loop has to go through this. A count left above zero would keep Advance
  // from ever reporting an overflow again.
  auto stopDraining = [&] {
    if (draining) {
      --card.draining;
      draining = false;
    }
  };
  for (;;) {
    if (!card.attached) {
      stopDraining();
      return FailCall(s, call, ERROR_DEVICE_NOT_CONNECTED);
    }
    if (pending.cancelled()) {
      stopDraining();
      return FailCall(s, call, ERROR_OPERATION_ABORTED);
    }
    const Clock::time_point now = Clock::now();
    Advance(card, now);
    // Stays empty when nothing is outstanding or the run has stopped. No point in time would then
    // bring the data, so the wait lasts until a notification.
    std::optional<Clock::time_point> when;
    const std::uint64_t outstanding = OutstandingBytes(card);
    if (outstanding > 0) {
      // The minimum is taken in 64 bits because the outstanding total may exceed 32. The result is
      // no larger than length, so the cast loses nothing.
      const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(length, outstanding));
      if (SamplesReady(card, n, now, &when)) {
        stopDraining();
        TakeSamples(card, out, n, now);
        if (Logging(s) && s.logBlocks) {
          call.data.assign(out, out + n);
        }
        *read = n;
        // Taking the samples may have released a status or removed the card, and waiting readers
        // must hear of it. This read still succeeds, since its bytes have been delivered.
        SampleSideChanged(s, card);
        return SucceedCall(s, call);
      }
      if (!draining) {
        draining = true; // the FIFO empties into this read while it waits
        // A counter, not a flag, since several reads can wait at once. Overflow is held off until
        // the last of them is done.
        ++card.draining;
        SampleSideChanged(s, card);
      }
    }
    WaitFor(card.dataChanged, lock, when);
  }
}

// Null data gives an empty span whatever size says, so a caller's null buffer with a nonzero
// length is not followed.
std::span<const std::uint8_t> Span(const void* data, std::size_t size) {
  return {static_cast<const std::uint8_t*>(data), data != nullptr ? size : 0u};
}

// A recorded answer to a transfer: the bytes (at most `room` of them) and the
// count go to the caller, and the call succeeds or fails as it did.
BOOL AnswerAsRecorded(State& s, Call& call, const ReplayAnswer& answer, void* out, DWORD room,
                      LPDWORD count) {
  // Has to come first: a cancelled answer is finished here without its record being looked at.
  if (answer.what == ReplayAnswer::What::Cancelled) {
    return FailCall(s, call, ERROR_OPERATION_ABORTED);
  }
  const oxatrace::Record& r = *answer.record;
  // Bytes are copied even if the recorded call failed, as a failing transfer can carry data. A
  // write passes no buffer and no room, so n is 0 and its count comes from the record's arg1
  // instead.
  const std::size_t n = std::min<std::size_t>(r.out.size(), room);
  if (out != nullptr && n > 0) {
    std::memcpy(out, r.out.data(), n);
    // Reads from PIPE02 are logged only when sample blocks are wanted; other answers are logged
    // whenever logging is on.
    if (Logging(s) && (call.op != Op::ReadFile || s.logBlocks ||
                       call.target.find("PIPE02") == std::string::npos)) {
      call.data.assign(r.out.begin(), r.out.begin() + static_cast<std::ptrdiff_t>(n));
    }
  }
  *count = call.op == Op::WriteFile ? r.arg1 : static_cast<DWORD>(n);
  return r.ok() ? SucceedCall(s, call) : FailCall(s, call, r.error);
}

} // namespace

// Checks run from the arguments through an injected fault and a recorded failure to the card's own
// state, and the first that fails decides the error code. The handle, the data-pipe count and the
// thread's mark are made only after all have passed. Failure returns INVALID_HANDLE_VALUE, not
// null.
HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
  State& s = S();
  Lock lock(s.mutex);
  Call call = NewCall(Op::CreateFileA);
  call.access = dwDesiredAccess;
  call.share = dwShareMode;
  call.disposition = dwCreationDisposition;
  call.flags = dwFlagsAndAttributes;
  call.security = lpSecurityAttributes != nullptr;
  call.parameter = HandleBits(hTemplateFile);
  if (lpFileName == nullptr) {
    FailCall(s, call, ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  const std::string path = lpFileName;
  if (Logging(s)) {
    call.target = path;
  }
  const Target target = PathTarget(path);
  // Comes before the card is looked up, so an injected fault also fires for a path without a card.
  if (const std::optional<DWORD> fault = TakeFault(s, Op::CreateFileA, target)) {
    FailCall(s, call, *fault);
    return INVALID_HANDLE_VALUE;
  }
  Endpoint endpoint = Endpoint::Channel;
  std::string_view base = path;
  // A pipe's path is the interface path plus seven characters. "X\PIPE02" yields the Data endpoint
  // and the base "X", which is what the card is found by.
  if (target.category != "channel") {
    endpoint = target.category == "PIPE00"   ? Endpoint::Reply
               : target.category == "PIPE01" ? Endpoint::Command
                                             : Endpoint::Data;
    base = std::string_view(path).substr(0, path.size() - 7); // "\PIPE0n"
  }
  if (s.replay) {
    // A recorded failure fails again; a recorded open opens the replayed card.
    const ReplayAnswer answer = ReplayCall(
        s, lock, {oxatrace::Kind::Open, TargetOf(endpoint), Span(path.data(), path.size()), {}, 0});
    if (answer.what == ReplayAnswer::What::Recorded && !answer.record->ok()) {
      FailCall(s, call, answer.record->error);
      return INVALID_HANDLE_VALUE;
    }
  }
  std::shared_ptr<Card> card = FindCardByPath(s, base);
  if (!card) {
    FailCall(s, call, ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  if (!card->config.openable) {
    FailCall(s, call, ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  const std::thread::id opener = std::this_thread::get_id();
  // The erase stands before the configuration test so that a Channel open always uses up the
  // thread's mark. After opening PIPE00, a thread's first Channel open is refused when
  // channelOpenable is false; a second one, with no pipe opened in between, finds no mark and goes
  // on.
  if (endpoint == Endpoint::Channel && card->channelNext.erase(opener) != 0 &&
      !card->config.channelOpenable) {
    // The interface path still opens for a discovery's probe, but not as the
    // ControlChannel, which a thread opens right after one of the pipes.
    FailCall(s, call, ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  // A device opens only as an existing file, and this driver does synchronous
  // transfers only.
  if (dwCreationDisposition != OPEN_EXISTING || (dwFlagsAndAttributes & kFileFlagOverlapped) != 0) {
    FailCall(s, call, ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  auto file = std::make_shared<FileObject>();
  // The file shares ownership of the card, so the card stays valid as long as a handle or a
  // running call refers to the file.
  file->card = card;
  file->endpoint = endpoint;
  file->path = path;
  // Counted because the firmware decides by it at a stop: with a sample pipe open it may send the
  // stop status, with none it discards queued status packets.
  if (endpoint == Endpoint::Data) {
    ++card->dataHandles;
  }
  // Marks this thread, so that its next open of the interface path counts as the ControlChannel.
  if (endpoint != Endpoint::Channel) {
    card->channelNext.insert(opener);
  }
  HANDLE h = AddHandle(s, file);
  call.handle = HandleBits(h);
  SucceedCall(s, call);
  return h;
}

// Everything that can fail is tested before any state changes, so a failed close leaves the
// handle, the counts and the pending reads as they were.
BOOL CloseHandle(HANDLE hObject) {
  State& s = S();
  Lock lock(s.mutex);
  Call call = NewCall(Op::CloseHandle);
  call.handle = HandleBits(hObject);
  ReplayTouch(s);
  std::shared_ptr<Object> object = FindHandle(s, hObject);
  // A device information set is not closed through this call, so it is refused like an unknown
  // handle.
  if (!object || object->kind == Kind::DevInfoSet) {
    return FailCall(s, call, ERROR_INVALID_HANDLE);
  }
  const Target target = ObjectTarget(*object);
  if (Logging(s)) {
    call.target = target.path;
  }
  if (const std::optional<DWORD> fault = TakeFault(s, Op::CloseHandle, target)) {
    return FailCall(s, call, *fault); // the handle stays open
  }
  if (object->kind == Kind::File) {
    auto& file = static_cast<FileObject&>(*object);
    // The moment matters: a data pipe closed before the stop command "4" makes that stop a
    // single-shot one, without a stop status.
    if (file.endpoint == Endpoint::Data) {
      --file.card->dataHandles;
    }
    // As a driver does when a file's last handle goes: its pending reads end.
    for (auto& [thread, read] : s.pendingReads) {
      // Only marks and wakes the read. The blocked thread then returns ERROR_OPERATION_ABORTED
      // itself once it gets the mutex back, or a not-connected error if the card has gone as well.
      if (read->file == &file && !read->cancelled) {
        read->cancelled = true;
        read->wake->notify_all();
      }
    }
  }
  RemoveHandle(s, hObject);
  return SucceedCall(s, call);
}

// Validates and offers the call to the replay first, then lets the endpoint choose the blocking
// routine. The count is zeroed before any of these can fail, so a failed read from the simulated
// card reports 0 bytes.
BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
              LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped) {
  State& s = S();
  Lock lock(s.mutex);
  Call call = NewCall(Op::ReadFile);
  call.handle = HandleBits(hFile);
  call.length = nNumberOfBytesToRead;
  call.overlapped = lpOverlapped != nullptr;
  std::shared_ptr<FileObject> file = FileFor(s, call, hFile);
  if (!file) {
    return FALSE;
  }
  // Precedes the argument checks, so the count pointer may still be null here and is tested before
  // it is cleared.
  if (const std::optional<DWORD> fault = TakeFault(s, Op::ReadFile, FileTarget(*file))) {
    if (lpNumberOfBytesRead != nullptr) {
      *lpNumberOfBytesRead = 0;
    }
    return FailCall(s, call, *fault);
  }
  // Transfers are synchronous, so the count pointer is required and an OVERLAPPED is refused. A
  // null buffer is accepted only for a length of zero.
  if (lpOverlapped != nullptr || lpNumberOfBytesRead == nullptr ||
      (lpBuffer == nullptr && nNumberOfBytesToRead != 0)) {
    return FailCall(s, call, ERROR_INVALID_PARAMETER);
  }
  *lpNumberOfBytesRead = 0;
  // Asked before the card's state is looked at: a recorded answer stands even if the simulated
  // card has been removed. Only Simulate falls through to the card.
  if (s.replay) {
    const ReplayAnswer answer = ReplayCall(
        s, lock,
        {oxatrace::Kind::Read, TargetOf(file->endpoint), {}, {}, nNumberOfBytesToRead, file.get()});
    if (answer.what != ReplayAnswer::What::Simulate) {
      return AnswerAsRecorded(s, call, answer, lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead);
    }
  }
  Card& card = *file->card;
  if (!card.attached) {
    return FailCall(s, call, ERROR_DEVICE_NOT_CONNECTED);
  }
  if (file->endpoint != Endpoint::Reply && file->endpoint != Endpoint::Data) {
    return FailCall(s, call, ERROR_INVALID_FUNCTION);
  }
  // Returns at once, without waiting and without touching a queued packet.
  if (nNumberOfBytesToRead == 0) {
    return SucceedCall(s, call);
  }
  auto* out = static_cast<std::uint8_t*>(lpBuffer);
  if (file->endpoint == Endpoint::Reply) {
    return ReadReplyPipe(s, lock, call, *file, card, out, nNumberOfBytesToRead,
                         lpNumberOfBytesRead);
  }
  return ReadDataPipe(s, lock, call, *file, card, out, nNumberOfBytesToRead, lpNumberOfBytesRead);
}

// One call is one command frame: frames are neither joined nor split, so a set-up frame written in
// two halves is not recognised. A frame the firmware ignores still counts as fully written.
BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
               LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped) {
  State& s = S();
  Lock lock(s.mutex);
  Call call = NewCall(Op::WriteFile);
  call.handle = HandleBits(hFile);
  call.length = nNumberOfBytesToWrite;
  call.overlapped = lpOverlapped != nullptr;
  const auto* in = static_cast<const std::uint8_t*>(lpBuffer);
  // Copied before the handle is checked, so the log shows the bytes of failed writes too.
  if (in != nullptr && Logging(s)) {
    call.data.assign(in, in + nNumberOfBytesToWrite);
  }
  std::shared_ptr<FileObject> file = FileFor(s, call, hFile);
  if (!file) {
    return FALSE;
  }
  if (const std::optional<DWORD> fault = TakeFault(s, Op::WriteFile, FileTarget(*file))) {
    if (lpNumberOfBytesWritten != nullptr) {
      *lpNumberOfBytesWritten = 0;
    }
    return FailCall(s, call, *fault);
  }
  if (lpOverlapped != nullptr || lpNumberOfBytesWritten == nullptr ||
      (lpBuffer == nullptr && nNumberOfBytesToWrite != 0)) {
    return FailCall(s, call, ERROR_INVALID_PARAMETER);
  }
  *lpNumberOfBytesWritten = 0;
  if (s.replay) {
    const ReplayAnswer answer = ReplayCall(s, lock,
                                           {oxatrace::Kind::Write,
                                            TargetOf(file->endpoint),
                                            Span(lpBuffer, nNumberOfBytesToWrite),
                                            {},
                                            0});
    if (answer.what != ReplayAnswer::What::Simulate) {
      return AnswerAsRecorded(s, call, answer, nullptr, 0, lpNumberOfBytesWritten);
    }
  }
  Card& card = *file->card;
  if (!card.attached) {
    return FailCall(s, call, ERROR_DEVICE_NOT_CONNECTED);
  }
  if (file->endpoint != Endpoint::Command) {
    return FailCall(s, call, ERROR_INVALID_FUNCTION);
  }
  // The firmware switches on the first byte of the frame, so an empty write must not reach it; it
  // simply succeeds.
  if (nNumberOfBytesToWrite > 0) {
    OnCommandFrame(card, Bytes(in, in + nNumberOfBytesToWrite), Clock::now());
    // A command can queue a reply or start or stop a run, and each changes what blocked readers
    // are waiting for.
    WakeCard(card);
  }
  *lpNumberOfBytesWritten = nNumberOfBytesToWrite;
  return SucceedCall(s, call);
}

// Serves three requests: a pipe reset on a pipe handle, and the identity read and the sample
// request on the interface handle. The block is decoded before the handle is checked, so the log
// has its content even when the call fails; whether the block is acceptable is decided much later.
BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                     LPOVERLAPPED lpOverlapped) {
  State& s = S();
  Lock lock(s.mutex);
  Call call = NewCall(Op::DeviceIoControl);
  call.handle = HandleBits(hDevice);
  call.code = dwIoControlCode;
  call.length = nOutBufferSize;
  call.parameter = reinterpret_cast<std::uintptr_t>(lpOutBuffer);
  call.overlapped = lpOverlapped != nullptr;
  const auto* in = static_cast<const std::uint8_t*>(lpInBuffer);
  if (in != nullptr && Logging(s)) {
    call.data.assign(in, in + nInBufferSize);
  }
  std::optional<ControlRequest> request;
  const std::uint8_t* packet = nullptr; // the SampleReadPacket, when the block carries one
  // Any other size or code leaves request empty, which the parameter check further down turns into
  // an error.
  if (in != nullptr && nInBufferSize == kRequestSize &&
      (dwIoControlCode == kControlReadCode || dwIoControlCode == kControlWriteCode)) {
    request = DecodeRequest(in);
    // The packet is read only when the block says it has the packet's size:
    // a wrong length is refused below, never followed into the caller's memory.
    if (request->selector == kSelectorSampleRead && request->buffer != 0 &&
        request->length == kSampleReadPacketSize) {
      // The block carries an address, not the data, and it is valid in this process because the
      // simulator runs inside the caller's.
      packet = reinterpret_cast<const std::uint8_t*>(request->buffer);
      if (Logging(s)) {
        call.packet.assign(packet, packet + kSampleReadPacketSize);
      }
    }
  }
  std::shared_ptr<FileObject> file = FileFor(s, call, hDevice);
  if (!file) {
    return FALSE;
  }
  // The control code goes along, so a fault can be aimed at one kind of request.
  if (const std::optional<DWORD> fault =
          TakeFault(s, Op::DeviceIoControl, FileTarget(*file), dwIoControlCode)) {
    if (lpBytesReturned != nullptr) {
      *lpBytesReturned = 0;
    }
    return FailCall(s, call, *fault);
  }
  if (lpOverlapped != nullptr || lpBytesReturned == nullptr) {
    return FailCall(s, call, ERROR_INVALID_PARAMETER);
  }
  *lpBytesReturned = 0;
  // Block and packet are passed separately because the block holds only the packet's address, not
  // its bytes.
  if (s.replay) {
    const ReplayAnswer answer =
        ReplayCall(s, lock,
                   {oxatrace::Kind::Control, TargetOf(file->endpoint), Span(in, nInBufferSize),
                    Span(packet, packet != nullptr ? kSampleReadPacketSize : 0u), dwIoControlCode});
    if (answer.what != ReplayAnswer::What::Simulate) {
      return AnswerAsRecorded(s, call, answer, lpOutBuffer, nOutBufferSize, lpBytesReturned);
    }
  }
  Card& card = *file->card;
  if (!card.attached) {
    return FailCall(s, call, ERROR_DEVICE_NOT_CONNECTED);
  }
  // On the reply pipe this drops a packet already partly read, on the data pipe it forgets the
  // outstanding requests, and on the command pipe it changes nothing.
  if (dwIoControlCode == kResetPipeCode) {
    if (file->endpoint == Endpoint::Channel) {
      return FailCall(s, call, ERROR_INVALID_FUNCTION);
    }
    OnResetPipe(card, file->endpoint);
    WakeCard(card);
    return SucceedCall(s, call);
  }
  if (dwIoControlCode != kControlReadCode && dwIoControlCode != kControlWriteCode) {
    return FailCall(s, call, ERROR_INVALID_FUNCTION);
  }
  if (file->endpoint != Endpoint::Channel) {
    return FailCall(s, call, ERROR_INVALID_FUNCTION);
  }
  if (!request || request->reserved != 0) {
    return FailCall(s, call, ERROR_INVALID_PARAMETER);
  }
  if (dwIoControlCode == kControlReadCode) {
    if (request->selector != kSelectorIdentity) {
      return FailCall(s, call, ERROR_INVALID_FUNCTION);
    }
    // The identity is a single byte, so the block must announce a length of exactly 1, while the
    // output buffer may be larger.
    if (request->length != 1 || lpOutBuffer == nullptr || nOutBufferSize < 1) {
      return FailCall(s, call, ERROR_INVALID_PARAMETER);
    }
    if (!card.config.identityReadable) {
      return FailCall(s, call, ERROR_GEN_FAILURE); // the card does not answer the request
    }
    *static_cast<std::uint8_t*>(lpOutBuffer) = card.config.identity;
    *lpBytesReturned = 1;
    return SucceedCall(s, call);
  }
  if (request->selector != kSelectorSampleRead) {
    return FailCall(s, call, ERROR_INVALID_FUNCTION);
  }
  // Bytes 0 to 2 and byte 5 must have fixed values; bytes 3 and 4 carry the byte count. The null
  // test covers a block whose buffer address is zero.
  if (request->length != kSampleReadPacketSize || packet == nullptr || packet[0] != 0 ||
      packet[1] != 0 || packet[2] != 0 || packet[5] != 0x81) {
    return FailCall(s, call, ERROR_INVALID_PARAMETER);
  }
  // Low byte first: 00 02 asks for 512 bytes. Two bytes limit one request to 65535.
  const auto byteCount = static_cast<std::uint16_t>(packet[3] | packet[4] << 8);
  // Only queues the request; the samples are handed over by a later or already waiting read of
  // PIPE02. A count of zero is served on the spot and may release a scheduled status or remove the
  // card.
  OnSampleRequest(card, byteCount, Clock::now());
  // A data read that found nothing outstanding sleeps without a deadline, so it has to be woken
  // here to see the new request. SampleSideChanged looks after the reply readers.
  card.dataChanged.notify_all();
  SampleSideChanged(s, card);
  return SucceedCall(s, call);
}

} // namespace platform::backend
