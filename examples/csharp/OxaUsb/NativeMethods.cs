// The eight functions of OXAUSB, declared for P/Invoke. They are C++
// functions with __cdecl, so each EntryPoint is the name that the library
// exports: the MSVC-decorated name in OXAUSB.dll (32-bit Windows), the
// Itanium-mangled name in liboxausb.so (Linux, simulated card). Results that
// C++ declares as char are one byte: byte here, never C#'s two-byte char.
using System;
using System.Runtime.InteropServices;

namespace OxaUsb
{
    /// <summary>OXAUSB.dll, 32-bit Windows: the process must be 32-bit (x86).</summary>
    internal static class WindowsNativeMethods
    {
        internal const string Library = "OXAUSB.dll";

        [DllImport(Library, EntryPoint = "?Check_Card@@YAHXZ",
                   CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int Check_Card();

        [DllImport(Library, EntryPoint = "?GetData@@YAXPAGGPAE@Z",
                   CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern void GetData([Out] ushort[] samples, ushort count, out byte status);

        [DllImport(Library, EntryPoint = "?GetDataOnce@@YAXPAGGPAE@Z",
                   CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern void GetDataOnce([Out] ushort[] samples, ushort count, out byte status);

        [DllImport(Library, EntryPoint = "?Get_CARDTYPEINFO@@YAXPAUCardStruct@@@Z",
                   CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern void Get_CARDTYPEINFO(ref CardStruct card);

        [DllImport(Library, EntryPoint = "?Get_CARD_PARA@@YAXPAN@Z",
                   CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern void Get_CARD_PARA(out double value);

        [DllImport(Library, EntryPoint = "?Set_Card@@YADGIII@Z",
                   CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern byte Set_Card(ushort firstWord, uint channel, uint secondWord, uint gain);

        [DllImport(Library, EntryPoint = "?StartAD@@YADXZ",
                   CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern byte StartAD();

        [DllImport(Library, EntryPoint = "?StopAD@@YADXZ",
                   CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern byte StopAD();
    }

    /// <summary>liboxausb.so on Linux (mono or .NET finds it as "oxausb").</summary>
    internal static class LinuxNativeMethods
    {
        internal const string Library = "oxausb";

        [DllImport(Library, EntryPoint = "_Z10Check_Cardv",
                   CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int Check_Card();

        [DllImport(Library, EntryPoint = "_Z7GetDataPttPh",
                   CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern void GetData([Out] ushort[] samples, ushort count, out byte status);

        [DllImport(Library, EntryPoint = "_Z11GetDataOncePttPh",
                   CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern void GetDataOnce([Out] ushort[] samples, ushort count, out byte status);

        [DllImport(Library, EntryPoint = "_Z16Get_CARDTYPEINFOP10CardStruct",
                   CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern void Get_CARDTYPEINFO(ref CardStruct card);

        [DllImport(Library, EntryPoint = "_Z13Get_CARD_PARAPd",
                   CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern void Get_CARD_PARA(out double value);

        [DllImport(Library, EntryPoint = "_Z8Set_Cardtjjj",
                   CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern byte Set_Card(ushort firstWord, uint channel, uint secondWord, uint gain);

        [DllImport(Library, EntryPoint = "_Z7StartADv",
                   CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern byte StartAD();

        [DllImport(Library, EntryPoint = "_Z6StopADv",
                   CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern byte StopAD();
    }

    /// <summary>The functions of the library of this platform. Each set binds
    /// at its first call, so the other platform's library is never looked for.
    /// A library that cannot be loaded gives LibraryNotFoundException, which says
    /// where it was looked for and how to point at it.</summary>
    internal static class Native
    {
        private static readonly bool OnWindows =
            Environment.OSVersion.Platform == PlatformID.Win32NT;

        private static Exception NotFound(DllNotFoundException cause)
        {
            return new LibraryNotFoundException(OnWindows, cause);
        }

        internal static int Check_Card()
        {
            try
            {
                return OnWindows ? WindowsNativeMethods.Check_Card() : LinuxNativeMethods.Check_Card();
            }
            catch (DllNotFoundException e) { throw NotFound(e); }
        }

        internal static void GetData(ushort[] samples, ushort count, out byte status)
        {
            try
            {
                if (OnWindows)
                    WindowsNativeMethods.GetData(samples, count, out status);
                else
                    LinuxNativeMethods.GetData(samples, count, out status);
            }
            catch (DllNotFoundException e) { throw NotFound(e); }
        }

        internal static void GetDataOnce(ushort[] samples, ushort count, out byte status)
        {
            try
            {
                if (OnWindows)
                    WindowsNativeMethods.GetDataOnce(samples, count, out status);
                else
                    LinuxNativeMethods.GetDataOnce(samples, count, out status);
            }
            catch (DllNotFoundException e) { throw NotFound(e); }
        }

        internal static void Get_CARDTYPEINFO(ref CardStruct card)
        {
            try
            {
                if (OnWindows)
                    WindowsNativeMethods.Get_CARDTYPEINFO(ref card);
                else
                    LinuxNativeMethods.Get_CARDTYPEINFO(ref card);
            }
            catch (DllNotFoundException e) { throw NotFound(e); }
        }

        internal static void Get_CARD_PARA(out double value)
        {
            try
            {
                if (OnWindows)
                    WindowsNativeMethods.Get_CARD_PARA(out value);
                else
                    LinuxNativeMethods.Get_CARD_PARA(out value);
            }
            catch (DllNotFoundException e) { throw NotFound(e); }
        }

        internal static byte Set_Card(ushort firstWord, uint channel, uint secondWord, uint gain)
        {
            try
            {
                return OnWindows ? WindowsNativeMethods.Set_Card(firstWord, channel, secondWord, gain)
                                 : LinuxNativeMethods.Set_Card(firstWord, channel, secondWord, gain);
            }
            catch (DllNotFoundException e) { throw NotFound(e); }
        }

        internal static byte StartAD()
        {
            try
            {
                return OnWindows ? WindowsNativeMethods.StartAD() : LinuxNativeMethods.StartAD();
            }
            catch (DllNotFoundException e) { throw NotFound(e); }
        }

        internal static byte StopAD()
        {
            try
            {
                return OnWindows ? WindowsNativeMethods.StopAD() : LinuxNativeMethods.StopAD();
            }
            catch (DllNotFoundException e) { throw NotFound(e); }
        }
    }
}
