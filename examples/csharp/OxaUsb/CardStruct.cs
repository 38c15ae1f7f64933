// The record that Get_CARDTYPEINFO fills, laid out as the library's C++
// struct: sequential, 8-byte packing, so MaxSampleRate sits at offset 56 after
// 4 bytes of padding. 888 bytes in a 32-bit process; in a 64-bit one the two
// IntPtr lists are 8 bytes wide (896 bytes).
using System;
using System.Runtime.InteropServices;

namespace OxaUsb
{
    [StructLayout(LayoutKind.Sequential, Pack = 8)]
    public struct CardStruct
    {
        public int ChannelCount; // 16 or 32; -1 when no descriptor is available
        public int GainCount;    // doubles written through GainList: 5 or 10
        public int RateCount;    // doubles written through RateList: 10
        public int ParamA;
        public int ParamB;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 7)]
        public int[] ParamC;
        public int ParamD;
        public double MaxSampleRate; // samples per second
        public double MinSampleRate;
        public int ParamE;
        public int ParamF;
        public int BaseClock; // Hz; every listed rate divides it
        public int ParamG;
        public int ParamH;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 784)]
        public byte[] ReservedArea; // never read or written by the library
        public int ParamI;
        public IntPtr GainList; // caller's array of at least 10 doubles
        public IntPtr RateList; // caller's array of at least 10 doubles

        /// <summary>Room that GainList and RateList must each point to.</summary>
        public const int ListRoom = 10;

        /// <summary>A record whose by-value arrays have their fixed sizes.</summary>
        public static CardStruct Create()
        {
            CardStruct card = new CardStruct();
            card.ParamC = new int[7];
            card.ReservedArea = new byte[784];
            return card;
        }
    }
}
