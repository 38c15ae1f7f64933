// Card commands: identification, set-up, calibration value and model
// descriptor, and the record that describes a model.
#pragma once

#include "oxausb.h"
#include "transport/result_codes.h"

#include <cstddef>
#include <cstdint>

// CardStruct crosses the library's boundary: its 32-bit layout is fixed.
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(CardStruct) == 888);
static_assert(offsetof(CardStruct, ChannelCount) == 0 && offsetof(CardStruct, GainCount) == 4 &&
              offsetof(CardStruct, RateCount) == 8 && offsetof(CardStruct, ParamA) == 12 &&
              offsetof(CardStruct, ParamB) == 16 && offsetof(CardStruct, ParamC) == 20 &&
              offsetof(CardStruct, ParamD) == 48 && offsetof(CardStruct, MaxSampleRate) == 56 &&
              offsetof(CardStruct, MinSampleRate) == 64 && offsetof(CardStruct, ParamE) == 72 &&
              offsetof(CardStruct, ParamF) == 76 && offsetof(CardStruct, BaseClock) == 80 &&
              offsetof(CardStruct, ParamG) == 84 && offsetof(CardStruct, ParamH) == 88 &&
              offsetof(CardStruct, ReservedArea) == 92 && offsetof(CardStruct, ParamI) == 876 &&
              offsetof(CardStruct, GainList) == 880 && offsetof(CardStruct, RateList) == 884);
#else
// Natural layout with 8-byte pointers: the same offsets up to GainList.
static_assert(offsetof(CardStruct, ParamI) == 876 && offsetof(CardStruct, GainList) == 880 &&
              offsetof(CardStruct, RateList) == 888 && sizeof(CardStruct) == 896);
#endif

// The card's one-byte answer to the identity read; 0 when the read failed.
using CardIdentity = std::uint8_t;
inline constexpr CardIdentity CardIdentityBase = 24;
// Offsets from CardIdentityBase: flag 1, the card holds a calibration value;
// flag 2, it carries a model number. Compared as exact values only.
inline constexpr CardIdentity IdentityWithCalibration = CardIdentityBase + 1;
inline constexpr CardIdentity IdentityWithModel = CardIdentityBase + 2;
inline constexpr CardIdentity IdentityWithBoth = CardIdentityBase + 3;

// Command characters, the first byte of every frame.
inline constexpr std::uint8_t SetupCommand = '2';
inline constexpr std::uint8_t StartCommand = '3';
inline constexpr std::uint8_t StopCommand = '4';
inline constexpr std::uint8_t CalibrationCommand = 'C';
inline constexpr std::uint8_t ModelCommand = 'M';

// The value sent in frame bytes that carry no value of their own.
inline constexpr std::uint8_t FrameFiller = 0x00;

inline constexpr std::uint32_t SetupFrameLength = 11;
inline constexpr std::uint32_t CommandFrameLength = 2;

// Check_Card's work: 0, or 256 to 259.
int IdentifyCard();

// Set_Card's work. Returns a ResultCode: 0, 2, 3, 5, 6, 7 or 8.
ResultCode SetUpCard(std::uint16_t firstWord, std::uint32_t channel, std::uint32_t secondWord,
                     std::uint32_t gain);
inline constexpr std::uint32_t MaxChannel = 31;

// The card's gain code for an accepted gain factor; -1 for a refused one.
int GainCode(std::uint32_t gain);

// Get_CARD_PARA's work: the calibration value, 1.0 when it cannot be had.
void ReadCalibrationValue(double* value);

// Get_CARDTYPEINFO's work.
void DescribeCard(CardStruct* card);
// The card's model number; 0 when the card is not asked or does not answer.
int ReadModelNumber();

// The model rows of the descriptor table (1 to 28, not 16); false for others.
bool FillCardStruct(int model, CardStruct* card);

// Locale-independent text conversions of the card's replies: leading white
// space, one sign, digits (with one point and an e/E/d/D exponent for the
// decimal). They stop at the first byte that does not fit; no digits give 0.
double ParseDecimal(const char* text);
int ParseInteger(const char* text);
