// The library file could not be loaded: says which file was looked for,
// where the runtime looks, and how to point it at the file (the runtime's own
// exception, kept as InnerException, names none of these). It derives from
// DllNotFoundException, so code that already catches that still does.
using System;
using System.IO;

namespace OxaUsb
{
    public sealed class LibraryNotFoundException : DllNotFoundException
    {
        /// <summary>The file that was looked for: OXAUSB.dll or liboxausb.so.</summary>
        public string FileName { get; private set; }

        internal LibraryNotFoundException(bool onWindows, DllNotFoundException cause)
            : base(Describe(onWindows), cause)
        {
            FileName = onWindows ? "OXAUSB.dll" : "liboxausb.so";
        }

        private static string Describe(bool onWindows)
        {
            string programFolder = AppDomain.CurrentDomain.BaseDirectory.TrimEnd(Path.DirectorySeparatorChar);
            if (onWindows)
                return "OXAUSB.dll could not be loaded. Windows looks for it in the program's folder ("
                    + programFolder + "), the system folders and the folders on PATH. Copy OXAUSB.dll "
                    + "beside the program (for the simulated card, the SDK's bin\\sim\\OXAUSB.dll; "
                    + "dotnet build -p:OXAUSB_DLL=<path> copies it there) or add its folder to PATH.";
            string searchPath = Environment.GetEnvironmentVariable("LD_LIBRARY_PATH");
            return "liboxausb.so could not be loaded. The runtime looks for it in the program's folder ("
                + programFolder + "), in LD_LIBRARY_PATH ("
                + (string.IsNullOrEmpty(searchPath) ? "not set" : searchPath)
                + ") and in the system's library folders. Set LD_LIBRARY_PATH to the folder that holds "
                + "liboxausb.so: a build tree's build/default, or the lib folder of an installed prefix.";
        }
    }
}
