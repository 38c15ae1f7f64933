/*
 * Reports the loaded library and the card, as a table or as JSON. run_info checks the card first
 * and reads its facts only when the check returned 0; the version text shares the library's line
 * with the table.
 */
#include "card/card_facts.h"
#include "card/library_file.h"
#include "commands/commands.h"
#include "output/metadata.h"
#include "text/json_text.h"
#include "text/result_text.h"

#include <cstdio>

namespace oxatool {

namespace {

void print_row(const char* name, const std::string& value) {
  std::printf("%-16s%s\n", name, value.c_str());
}

// An empty path gets a phrase in its place, while an empty version is left out together with its
// comma.
std::string library_line(const LoadedLibrary& library) {
  return (library.path.empty() ? std::string("(the system does not say which file)")
                               : library.path) +
         (library.version.empty() ? "" : ", version " + library.version) + ", " + library.variant();
}

void print_table(int check, const CardFacts& facts, const LoadedLibrary& library) {
  print_row("Library", library_line(library));
  print_row("Card", check_result_text(check) + " (Check_Card " + std::to_string(check) + ")");
  // Without a descriptor the rows that depend on it are replaced by one; the calibration is
  // printed either way.
  if (!facts.descriptor) {
    print_row("Model", "no descriptor: the card does not tell its model");
  } else {
    print_row("Channels", std::to_string(facts.channel_count));
    print_row("Gains", number_list(facts.gains, ", "));
    print_row("Max rate", number_text(facts.max_rate) + " Hz");
    print_row("Min rate", number_text(facts.min_rate) + " Hz");
    print_row("Rates", number_list(facts.rates, ", ") + " Hz");
    print_row("Base clock", std::to_string(facts.base_clock) + " Hz");
  }
  print_row("Calibration", number_text(facts.calibration));
}

} // namespace

std::string version_text() {
  // The literals are joined at compile time, so the version macro must be a string literal.
  return "oxausb " OXAUSB_TOOL_VERSION "\nlibrary " + library_line(loaded_library());
}

int run_info(bool json) {
  const LoadedLibrary library = loaded_library();
  const int check = check_card();
  if (check != 0) {
    // A JSON reader gets an object on standard output even on failure, with null for the facts;
    // the message goes to standard error.
    if (json) {
      std::fputs(card_json(check, nullptr).add("library", library_json(library)).text().c_str(),
                 stdout);
    }
    error_line("info: " + check_result_text(check) + " (Check_Card returned " +
               std::to_string(check) + ")");
    return kExitCard;
  }
  const CardFacts facts = read_card_facts();
  if (json) {
    std::fputs(card_json(check, &facts).add("library", library_json(library)).text().c_str(),
               stdout);
  } else {
    print_table(check, facts, library);
  }
  return kExitOk;
}

} // namespace oxatool
