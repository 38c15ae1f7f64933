// The eight functions under their plain names, for C callers of liboxausb.so
// (the header declares the plain names when compiled as C). Each forwards to
// the C++ function; oxausb.map exports both sets. Windows needs no such
// functions: there the import libraries bind the plain names to the DLL's
// decorated exports.
#include "oxausb.h"

namespace c_names {
extern "C" {

OXAUSB_API int Check_Card(void) {
  return ::Check_Card();
}

OXAUSB_API char Set_Card(unsigned short int firstWord, unsigned int channel,
                         unsigned int secondWord, unsigned int gain) {
  return ::Set_Card(firstWord, channel, secondWord, gain);
}

OXAUSB_API void Get_CARD_PARA(double* value) {
  ::Get_CARD_PARA(value);
}

OXAUSB_API void Get_CARDTYPEINFO(CardStruct* card) {
  ::Get_CARDTYPEINFO(card);
}

OXAUSB_API void GetDataOnce(unsigned short int* samples, unsigned short int count,
                            unsigned char* status) {
  ::GetDataOnce(samples, count, status);
}

OXAUSB_API char StartAD(void) {
  return ::StartAD();
}

OXAUSB_API void GetData(unsigned short int* samples, unsigned short int count,
                        unsigned char* status) {
  ::GetData(samples, count, status);
}

OXAUSB_API char StopAD(void) {
  return ::StopAD();
}

} // extern "C"
} // namespace c_names
