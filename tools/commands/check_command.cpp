/*
 * Checks the card once, prints the result on standard output and maps 0 to kExitOk, anything else
 * to kExitCard; error_line serves the other commands too.
 */
#include "card/card_facts.h"
#include "commands/commands.h"
#include "text/result_text.h"

#include <cstdio>

namespace oxatool {

void error_line(const std::string& text) {
  std::fprintf(stderr, "oxausb: %s\n", text.c_str());
}

int run_check() {
  const int result = check_card();
  std::printf("%s: %s (Check_Card returned %d)\n", result == 0 ? "ok" : "failed",
              check_result_text(result).c_str(), result);
  return result == 0 ? kExitOk : kExitCard;
}

} // namespace oxatool
