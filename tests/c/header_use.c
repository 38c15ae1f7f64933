/* Compiled as C by header_check.cmake: oxausb.h declares the eight functions
 * with the types a C caller expects, and CardStruct as a type of its own name.
 * The header's own layout checks run on every 32-bit target. */
#include "oxausb.h"

#include <stddef.h>

int HeaderUse(void);
int HeaderUse(void) {
  int(OXAUSB_CDECL * check)(void) = Check_Card;
  char(OXAUSB_CDECL * setUp)(unsigned short int, unsigned int, unsigned int, unsigned int) =
      Set_Card;
  void(OXAUSB_CDECL * calibration)(double*) = Get_CARD_PARA;
  void(OXAUSB_CDECL * describe)(CardStruct*) = Get_CARDTYPEINFO;
  void(OXAUSB_CDECL * once)(unsigned short int*, unsigned short int, unsigned char*) = GetDataOnce;
  char(OXAUSB_CDECL * start)(void) = StartAD;
  void(OXAUSB_CDECL * block)(unsigned short int*, unsigned short int, unsigned char*) = GetData;
  char(OXAUSB_CDECL * stop)(void) = StopAD;
  struct CardStruct card;
  card.GainList = NULL;
  return check != NULL && setUp != NULL && calibration != NULL && describe != NULL &&
         once != NULL && start != NULL && block != NULL && stop != NULL &&
         offsetof(CardStruct, ChannelCount) == 0 && card.GainList == NULL;
}
