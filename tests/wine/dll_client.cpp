// Loads an OXAUSB.dll at run time, as an application that does not link an
// import library would, and drives it.
//
//   dll_client real|sim <path to OXAUSB.dll>
//
// Both variants: each of the eight functions is found by its decorated name
// and by its ordinal, at the same address; nothing else is exported under the
// g++ names or a ninth ordinal; the version resource says which variant the
// file is. Then "real" expects no card (as under Wine) and "sim" expects the
// simulator's default card. Exit code 0 when every check passed.
#include "client_checks.h"
#include "version_expectations.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <cwchar>

// Drives one DLL file through three stages that share the loaded module and an Api table of
// function pointers. LookUp resolves the exports and fills the table, CheckVersionResource reads
// the version data from the file by its path, and the card checks call through the table. Findings
// go through Expect, so one bad export does not keep the later checks from running, and main
// returns what Summary makes of them. The card checks need a complete table, and FreeLibrary comes
// last because the table points into the module. WriteLine flushes each line, so text already
// written survives a crash inside the DLL.
void oxatest::WriteLine(const char* text) {
  std::puts(text);
  std::fflush(stdout);
}

namespace {

using oxatest::Expect;
using oxatest::Line;

// One row per function. The rows stand in ordinal order, 1 to 8, because LookUp stores row i in
// procs[i] and BindInOrdinalOrder relies on that order.
struct Export {
  const char* decorated;
  const char* gnuName; // the name g++ gives the function: never exported
  WORD ordinal;
};
constexpr Export kExports[] = {
    {"?Check_Card@@YAHXZ", "_Z10Check_Cardv", 1},
    {"?GetData@@YAXPAGGPAE@Z", "_Z7GetDataPttPh", 2},
    {"?GetDataOnce@@YAXPAGGPAE@Z", "_Z11GetDataOncePttPh", 3},
    {"?Get_CARDTYPEINFO@@YAXPAUCardStruct@@@Z", "_Z16Get_CARDTYPEINFOP10CardStruct", 4},
    {"?Get_CARD_PARA@@YAXPAN@Z", "_Z13Get_CARD_PARAPd", 5},
    {"?Set_Card@@YADGIII@Z", "_Z8Set_Cardtjjj", 6},
    {"?StartAD@@YADXZ", "_Z7StartADv", 7},
    {"?StopAD@@YADXZ", "_Z6StopADv", 8},
};

// Resolves each export twice and compares the addresses. Returns false, leaving api unbound, if a
// decorated name is missing; a wrong ordinal or an extra export is reported through Expect but
// still lets the card checks run.
bool LookUp(HMODULE dll, oxatest::Api& api) {
  FARPROC procs[8] = {};
  for (unsigned int i = 0; i < 8; ++i) {
    const Export& e = kExports[i];
    const FARPROC byName = GetProcAddress(dll, e.decorated);
    // MAKEINTRESOURCEA puts the number where the name pointer would go; GetProcAddress takes a
    // value whose high bits are zero as an ordinal.
    const FARPROC byOrdinal = GetProcAddress(dll, MAKEINTRESOURCEA(e.ordinal));
    Expect(byName != nullptr, Line() << e.decorated << " not exported by name");
    Expect(byName == byOrdinal,
           Line() << e.decorated << " and ordinal " << unsigned{e.ordinal} << " differ");
    Expect(GetProcAddress(dll, e.gnuName) == nullptr, Line() << e.gnuName << " is exported");
    procs[i] = byName;
  }
  Expect(GetProcAddress(dll, MAKEINTRESOURCEA(9)) == nullptr, Line() << "ordinal 9 is exported");
  Expect(GetProcAddress(dll, "DllMain") == nullptr, Line() << "DllMain is exported");
  // Checked after the loop and not inside it, so that one run reports every missing name before
  // giving up.
  for (FARPROC p : procs) {
    if (p == nullptr) {
      return false;
    }
  }
  oxatest::BindInOrdinalOrder(api, procs);
  return true;
}

// What differs between the two variants' version resources; the version numbers and the file name
// are expected to be the same in both.
struct VariantExpectation {
  const wchar_t* description;
  const wchar_t* productName;
  bool specialBuild;
};

// Reads the resource in steps that depend on each other: size, data, fixed block, strings. A step
// that fails is reported and ends the function, since the later ones would read nothing valid.
void CheckVersionResource(const char* path, const VariantExpectation& expected) {
  oxatest::WriteLine("version resource");
  wchar_t widePath[MAX_PATH] = {};
  // The length -1 converts the terminating null too, and a path that does not fit in MAX_PATH
  // characters gives 0.
  if (MultiByteToWideChar(CP_ACP, 0, path, -1, widePath, MAX_PATH) == 0) {
    Expect(false, Line() << "path too long");
    return;
  }
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(widePath, &ignored);
  Expect(size != 0, Line() << "no version resource");
  if (size == 0) {
    return;
  }
  // Static, so the 16 KiB stay off the stack. A larger resource is reported as not read and is
  // never cut short.
  static unsigned char data[16384];
  if (size > sizeof(data) || !GetFileVersionInfoW(widePath, 0, size, data)) {
    Expect(false, Line() << "version resource not read");
    return;
  }

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  // The query for the root block returns a pointer into data, not a copy, so fixed is valid only
  // as long as data is.
  if (!VerQueryValueW(data, L"\\", reinterpret_cast<void**>(&fixed), &length) || fixed == nullptr) {
    Expect(false, Line() << "no fixed file information");
    return;
  }
  // Each DWORD holds two 16-bit parts, the first in the high half: version 2.5 would be
  // 0x00020005.
  oxatest::ExpectEq("file version (major, minor)",
                    static_cast<unsigned int>(fixed->dwFileVersionMS),
                    (OXAUSB_EXPECTED_VERSION_MAJOR << 16) | OXAUSB_EXPECTED_VERSION_MINOR);
  // The low half must be 0, so a nonzero tweak number fails here as well.
  oxatest::ExpectEq("file version (patch, tweak)",
                    static_cast<unsigned int>(fixed->dwFileVersionLS),
                    OXAUSB_EXPECTED_VERSION_PATCH << 16);
  oxatest::ExpectEq("product version (major, minor)",
                    static_cast<unsigned int>(fixed->dwProductVersionMS),
                    (OXAUSB_EXPECTED_VERSION_MAJOR << 16) | OXAUSB_EXPECTED_VERSION_MINOR);
  oxatest::ExpectEq("file type DLL", static_cast<unsigned int>(fixed->dwFileType),
                    static_cast<unsigned int>(VFT_DLL));
  const bool special = (fixed->dwFileFlags & VS_FF_SPECIALBUILD) != 0;
  Expect(special == expected.specialBuild, Line() << "special-build flag is " << int{special});

  struct StringValue {
    const wchar_t* key;
    const wchar_t* value;
  };
  const StringValue kStrings[] = {
      {L"\\StringFileInfo\\040904B0\\FileDescription", expected.description},
      {L"\\StringFileInfo\\040904B0\\ProductName", expected.productName},
      {L"\\StringFileInfo\\040904B0\\FileVersion", OXAUSB_EXPECTED_VERSION_TEXT},
      {L"\\StringFileInfo\\040904B0\\OriginalFilename", L"OXAUSB.dll"},
  };
  for (const StringValue& s : kStrings) {
    wchar_t* value = nullptr;
    UINT chars = 0;
    const bool found =
        VerQueryValueW(data, s.key, reinterpret_cast<void**>(&value), &chars) && value != nullptr;
    char key[128] = {};
    // The key is narrowed for the message only; the comparison uses the wide strings.
    std::snprintf(key, sizeof(key), "%ls", s.key);
    Expect(found && std::wcscmp(value, s.value) == 0, Line() << key << " differs");
  }
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "real") != 0 && std::strcmp(argv[1], "sim") != 0)) {
    std::fprintf(stderr, "usage: dll_client real|sim <path to OXAUSB.dll>\n");
    return 2;
  }
  const bool simulated = std::strcmp(argv[1], "sim") == 0;
  const char* path = argv[2];

  HMODULE dll = LoadLibraryA(path);
  if (dll == nullptr) {
    std::fprintf(stderr, "LoadLibraryA(%s) failed: %lu\n", path, GetLastError());
    return 1;
  }

  oxatest::WriteLine("exports by name and by ordinal");
  oxatest::Api api = {};
  const bool complete = LookUp(dll, api);

  const VariantExpectation real = {OXAUSB_EXPECTED_REAL_DESCRIPTION,
                                   OXAUSB_EXPECTED_REAL_PRODUCT_NAME, false};
  const VariantExpectation sim = {OXAUSB_EXPECTED_SIM_DESCRIPTION, OXAUSB_EXPECTED_SIM_PRODUCT_NAME,
                                  true};
  CheckVersionResource(path, simulated ? sim : real);

  if (complete) {
    if (simulated) {
      oxatest::CheckSimulatedCard(api);
    } else {
      oxatest::CheckWithoutCard(api);
    }
  }
  Expect(FreeLibrary(dll) != 0, Line() << "FreeLibrary failed");
  return oxatest::Summary();
}
