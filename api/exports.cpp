// The eight exported functions: the library's whole interface. Each hands its
// work to its subsystem; the export list (oxausb.def, oxausb.map) names them.
#include "oxausb.h"

#include "acquisition/acquisition.h"
#include "card/card.h"

int OXAUSB_CDECL Check_Card(void) {
  return IdentifyCard();
}

char OXAUSB_CDECL Set_Card(unsigned short int firstWord, unsigned int channel,
                           unsigned int secondWord, unsigned int gain) {
  return static_cast<char>(SetUpCard(firstWord, channel, secondWord, gain));
}

void OXAUSB_CDECL Get_CARD_PARA(double* value) {
  ReadCalibrationValue(value);
}

void OXAUSB_CDECL Get_CARDTYPEINFO(CardStruct* card) {
  DescribeCard(card);
}

void OXAUSB_CDECL GetDataOnce(unsigned short int* samples, unsigned short int count,
                              unsigned char* status) {
  AcquireOnce(samples, count, status);
}

char OXAUSB_CDECL StartAD(void) {
  return static_cast<char>(StartSession());
}

void OXAUSB_CDECL GetData(unsigned short int* samples, unsigned short int count,
                          unsigned char* status) {
  ReadSessionBlock(samples, count, status);
}

char OXAUSB_CDECL StopAD(void) {
  return static_cast<char>(StopSession());
}
