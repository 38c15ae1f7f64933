// Control interface of the simulated platform, for tests, benchmarks and tools.
//
// The simulated platform stands in for Windows, the card's USB driver and the
// card's firmware (platform/sim/README.md describes what it does). This header
// is how a test attaches and removes cards, sets what they answer, makes any
// platform operation fail, and reads back what the core did.
//
// Every function here is thread-safe. Nothing here is part of the library's
// exported interface.
#pragma once

#include "platform/win32_types.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace oxasim {

using Bytes = std::vector<std::uint8_t>;

// The platform operations, as named in platform/platform.h.
enum class Op {
  SetupDiGetClassDevsA,
  SetupDiEnumDeviceInterfaces,
  SetupDiGetDeviceInterfaceDetailA,
  SetupDiDestroyDeviceInfoList,
  CreateFileA,
  CloseHandle,
  ReadFile,
  WriteFile,
  DeviceIoControl,
  CancelSynchronousIo,
  CreateEventA,
  SetEvent,
  WaitForSingleObject,
  CreateThread,
  SetThreadPriority,
  ExitThread,
  Sleep,
  MessageBoxA,
};
const char* OpName(Op op);

enum class Waveform {
  Sine,    // a distinct sine per channel, scaled by the gain, with a little noise
  Counter, // test pattern: (channel << 11) | (sequence & 0x7FF), see README
};

// One simulated card and the device interface that its driver registers.
struct CardConfig {
  std::string path;     // interface path; empty: a unique default path is made up
  bool present = true;  // listed by SetupDiGetClassDevsA(DIGCF_PRESENT)
  bool openable = true; // the interface path and its pipes open
  std::uint8_t identity = 27;
  int model = 27;                        // the answer to "M", as two decimal digits
  std::string calibration = "1.0235";    // the answer to "C"
  std::optional<Bytes> modelReply;       // raw answer to "M" in place of `model`
  std::optional<Bytes> calibrationReply; // raw answer to "C" in place of `calibration`
  std::optional<Bytes> setupReply;       // raw acknowledgement of the set-up frame
  bool paced = true;                     // samples come at the configured rate
  Waveform waveform = Waveform::Sine;
  std::uint32_t fifoSamples = 65536; // on-card FIFO; overflow sends "L"
  std::uint32_t runTimeoutMs = 0;    // "K" after this long without a block request; 0: never
  // Faults of the card and its driver (all also through OXAUSB_SIM_CARD):
  bool confirmsStop = true; // a continuous session's stop frame is answered with "J"
  // The ControlChannel opens. Off, a thread's first open of the interface path
  // after it opened one of the card's pipes fails (the library opens the pipe
  // first and the channel second); a discovery's other opens still succeed.
  bool channelOpenable = true;
  bool identityReadable = true; // the identity read (selector 0x472) succeeds
  // A status byte that every run sends once `runStatusAfterBlocks` sample-read
  // requests of the run have been served (0: as the run starts); "J" ends the run.
  std::optional<std::uint8_t> runStatus;
  std::uint32_t runStatusAfterBlocks = 0;
  // Surprise removal once this many sample-read requests have been served
  // since the card was attached.
  std::optional<std::uint64_t> removeAfterBlocks;
};

// The settings that the firmware holds, from the last set-up frame.
struct CardSettings {
  std::uint16_t firstWord = 799; // sample clock divisor minus one: 8192000 / (firstWord + 1) Hz
  std::uint8_t gainCode = 0;
  std::uint16_t secondWord = 1; // channels scanned from `channel` upward (0 counts as 1)
  std::uint16_t channel = 0;
  int model = 27; // the card's model (not set by the frame): fixes its channel count and amplifier
};

// What the firmware has seen and is doing.
struct CardState {
  bool attached = false;
  bool running = false; // between "3" and "4"
  CardSettings settings;
  std::vector<Bytes> frames;      // the command frames written to PIPE01, in order (the last 1024)
  std::size_t pendingReplies = 0; // reply/status packets queued on PIPE00
  std::uint64_t samplesSent = 0;  // samples handed to PIPE02 in this run
  std::uint64_t samplesDropped = 0; // samples lost to FIFO overflow in this run
};

// Remove every card, clear faults, logs and messages; no card attached after it.
void Reset();
// The state at load: Reset() followed by one default card (CardConfig{}),
// adjusted by the OXAUSB_SIM_CARD environment variable (see README).
void ResetToDefault();

// Attach a card; returns its number (its position in the enumeration order).
int AttachCard(const CardConfig& config = {});
// Surprise removal: pending transfers on the card's handles fail, later calls on
// them fail with ERROR_DEVICE_NOT_CONNECTED, and the interface is no longer listed.
void RemoveCard(int card);
void SetPresent(int card, bool present);
void SetOpenable(int card, bool openable);
void SetIdentity(int card, std::uint8_t identity);
void SetModelReply(int card, const Bytes& reply);
void SetCalibrationReply(int card, const Bytes& reply);
void SetPaced(int card, bool paced);
void SetWaveform(int card, Waveform waveform);
std::string CardPath(int card);
CardState GetCardState(int card);

// Queue one two-byte status packet (status, second) on the card's PIPE00 now.
void SendStatus(int card, std::uint8_t status, std::uint8_t second = 0);
// Queue the status packet once the card has served `afterRequests` more
// sample-read requests of the current run.
void ScheduleStatus(int card, std::uint8_t status, std::uint32_t afterRequests);
// Queue a raw packet on PIPE00.
void SendReply(int card, const Bytes& packet);

// The sample that a card in `waveform` sends as the `sequence`-th sample of a
// run (0-based), given its settings; what tests compare blocks against.
std::uint16_t ExpectedSample(Waveform waveform, const CardSettings& settings,
                             std::uint64_t sequence);
// The same for a card, with its present waveform and settings.
std::uint16_t ExpectedSample(int card, std::uint64_t sequence);
// Channels of the model (16 or 32); where a scan wraps.
int ModelChannelCount(int model);
// Whether the model has the five-gain amplifier (gain codes 0, 1, 2, 3, 5).
bool ModelHasFiveGainAmplifier(int model);

// Fault injection: the matching calls fail with `error` (and the operation's
// failure result) instead of doing their work.
struct Fault {
  Op op;
  // "" any; "PIPE00", "PIPE01", "PIPE02": a handle or path of that pipe;
  // "channel": an interface path itself; "event", "thread": those objects;
  // anything else: that exact path.
  std::string target;
  std::optional<DWORD> code = std::nullopt;  // DeviceIoControl: only this control code
  std::optional<DWORD> index = std::nullopt; // SetupDiEnumDeviceInterfaces: only this index
  int skip = 0;                              // matching calls let through before failing
  int times = 1;                             // matching calls that fail; -1: every one from then on
  DWORD error = ERROR_GEN_FAILURE;
  std::optional<std::thread::id> thread = std::nullopt; // only calls made by this thread
};
void InjectFault(const Fault& fault);
void ClearFaults();

// The call log: every platform call, in order, with its arguments.
struct Call {
  Op op;
  std::thread::id thread;
  std::string target;        // path (CreateFileA, and calls on file handles), "event", "thread"
  std::uintptr_t handle = 0; // handle passed in, or returned by a create/open
  DWORD access = 0, share = 0, disposition = 0,
        flags = 0;              // CreateFileA; flags: DIGCF for GetClassDevs
  DWORD code = 0;               // DeviceIoControl control code
  DWORD index = 0;              // SetupDiEnumDeviceInterfaces index
  DWORD length = 0;             // ReadFile/WriteFile length, DeviceIoControl output size,
                                // detail size, wait time, priority, MessageBoxA type
  Bytes data;                   // WriteFile bytes, DeviceIoControl input bytes, ReadFile bytes read
  std::string text;             // MessageBoxA text (GBK bytes as passed)
  bool ok = true;               // the call succeeded
  DWORD error = 0;              // its last-error value on failure
  Bytes packet;                 // DeviceIoControl sample-read set-up: the SampleReadPacket bytes
  DWORD result = 0;             // WaitForSingleObject and MessageBoxA: the value returned
  std::uintptr_t parameter = 0; // CreateThread lpParameter, CreateFileA hTemplateFile,
                                // MessageBoxA and SetupDiGetClassDevsA window,
                                // DeviceIoControl output buffer
  bool security = false;        // a SECURITY_ATTRIBUTES pointer was passed
  bool overlapped = false;      // an OVERLAPPED pointer was passed
  bool manualReset = false, initialState = false; // CreateEventA
  bool cardGuid = false;           // SetupDi calls: the card's interface class was asked for
  std::optional<std::string> name; // CreateEventA name, MessageBoxA caption,
                                   // SetupDiGetClassDevsA enumerator (when not null)
};
std::vector<Call> CallLog();
void ClearCallLog();
// Recording is off by default (the tool and the simulated DLL never turn it
// on); a test turns it on. Off, nothing is logged.
void SetCallLogging(bool on);
// Whether the bytes read from PIPE02 (the sample blocks) go into Call::data;
// off by default, and then such reads are logged without their bytes.
void SetCallLogBlockData(bool on);
// Calls of `op`, optionally only those whose target ends with `targetSuffix`.
std::size_t CountCalls(Op op, std::string_view targetSuffix = {});

// Objects open now: files (interface and pipe handles), events, threads.
struct HandleCounts {
  int files = 0;
  int events = 0;
  int threads = 0;
  int setupSets = 0; // device information sets not yet destroyed
  int total() const { return files + events + threads + setupSets; }
};
HandleCounts OpenHandles();
// Simulated threads still running.
int LiveThreads();
// Waits until no simulated thread runs; false when `timeoutMs` passed first.
bool WaitForThreadsToEnd(DWORD timeoutMs);
// ReadFile calls blocked in the simulator now (waiting for the card).
int BlockedReads();
// Waits until at least `count` ReadFile calls are blocked; false when `timeoutMs` passed first.
bool WaitForBlockedReads(int count, DWORD timeoutMs);
// Uses of handles that were not open (closed twice, waited on after close, ...).
int InvalidHandleUses();
// Calls given a null handle or INVALID_HANDLE_VALUE (they fail; not counted above).
int NullHandleUses();

// Message boxes: the texts passed to MessageBoxA, as GBK bytes (the last 1024).
std::vector<std::string> Messages();
// When blocking, MessageBoxA waits until DismissMessageBox (as a user would);
// otherwise it returns at once. Either way it writes the text, converted to
// UTF-8, to standard error unless quiet. (In the Windows build it shows the
// real box instead, unless OXAUSB_SIM_CARD says messages=print.)
void SetMessageBoxBlocking(bool blocking);
void SetMessageBoxQuiet(bool quiet);
bool MessageBoxShowing();
void DismissMessageBox();
// Waits until a message box is showing; false when `timeoutMs` passed first.
bool WaitForMessageBox(DWORD timeoutMs);
std::string GbkToUtf8(std::string_view gbk);

// The OXAUSB_SIM_CARD environment variable (README): what ResetToDefault attaches.
struct EnvCard {
  bool attach = true; // false for card=absent
  CardConfig config;
  bool printMessages = false; // messages=print: no real box in the Windows build
  std::string replay;          // replay=<path>: the trace that the card plays back
  bool replayRecordedTiming = false; // replay_timing=recorded
};
// Replays the trace at `path` (docs/trace-format.md; README "Replay"): from
// now on the driver answers as the recorded card did, and a card with the
// recorded path (the rest of it from `base`) is attached. Returns false, with
// one line on standard error, when the file is no trace. Reset() ends it.
bool StartReplay(const std::string& path, bool recordedTiming = false,
                 const CardConfig& base = {});
// Whether the replay has diverged from its trace (and so removed its card).
bool ReplayDiverged();

// Parses the variable's text; nullopt when it is malformed (`error` says why).
std::optional<EnvCard> ParseCardEnv(std::string_view text, std::string* error = nullptr);

} // namespace oxasim
