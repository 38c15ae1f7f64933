/* Prints the offset of each field of CardStruct and its size, as oxausb.h lays
   it out for this compiler; card_layout.pas prints the guide's Delphi record in
   the same words, and the test compares the two. */
#include "oxausb.h"

#include <stddef.h>
#include <stdio.h>

#define SHOW(field) printf("%s %u\n", #field, (unsigned)offsetof(CardStruct, field))

int main(void) {
  SHOW(ChannelCount);
  SHOW(GainCount);
  SHOW(RateCount);
  SHOW(ParamA);
  SHOW(ParamB);
  SHOW(ParamC);
  SHOW(ParamD);
  SHOW(MaxSampleRate);
  SHOW(MinSampleRate);
  SHOW(ParamE);
  SHOW(ParamF);
  SHOW(BaseClock);
  SHOW(ParamG);
  SHOW(ParamH);
  SHOW(ReservedArea);
  SHOW(ParamI);
  SHOW(GainList);
  SHOW(RateList);
  printf("size %u\n", (unsigned)sizeof(CardStruct));
  return 0;
}
