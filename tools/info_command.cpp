/*
 * Describes the card on standard output, as a table or as one JSON object. The card is checked
 * first, and its facts are read only when that check gives 0. Both forms leave out the gains,
 * rates and base clock when the card has no descriptor, but give the calibration either way.
 */
#include "card_facts.h"
#include "commands.h"
#include "json_text.h"
#include "result_text.h"

#include <cstdio>

namespace oxatool {

namespace {

void print_row(const char* name, const std::string& value) {
  std::printf("%-16s%s\n", name, value.c_str());
}

void print_table(int check, const CardFacts& facts) {
  print_row("Card", check_result_text(check) + " (Check_Card " + std::to_string(check) + ")");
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

// `facts` is null when the check failed; the object then ends after the three check fields.
std::string json_text(int check, const CardFacts* facts) {
  JsonObject json;
  json.add("check", check).add("check_text", check_result_text(check)).add("supported", check == 0);
  if (facts == nullptr) {
    return json.text();
  }
  json.add("descriptor", facts->descriptor).add("channel_count", facts->channel_count);
  // The descriptor flag is written in both cases, so a reader of the JSON can tell why these keys
  // are absent.
  if (facts->descriptor) {
    json.add("gains", facts->gains)
        .add("max_rate_hz", facts->max_rate)
        .add("min_rate_hz", facts->min_rate)
        .add("rates_hz", facts->rates)
        .add("base_clock_hz", facts->base_clock);
  }
  return json.add("calibration", facts->calibration).text();
}

} // namespace

int run_info(bool json) {
  const int check = check_card();
  if (check != 0) {
    if (json) {
      std::fputs(json_text(check, nullptr).c_str(), stdout);
    }
    // Reported with --json too: the object on standard output carries the result, and the exit
    // code still tells of the failure.
    error_line("info: " + check_result_text(check) + " (Check_Card returned " +
               std::to_string(check) + ")");
    return kExitCard;
  }
  const CardFacts facts = read_card_facts();
  if (json) {
    std::fputs(json_text(check, &facts).c_str(), stdout);
  } else {
    print_table(check, facts);
  }
  return kExitOk;
}

} // namespace oxatool
