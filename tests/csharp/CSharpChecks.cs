// Checks of the C# wrapper (examples/csharp/OxaUsb), compiled with it by mcs
// and run by mono against liboxausb.so over the simulated card:
//
//   CSharpChecks.exe present             the default simulated card (model 27)
//   CSharpChecks.exe absent              OXAUSB_SIM_CARD=card=absent
//   CSharpChecks.exe entry-points FILE   prints each DllImport of FILE:
//                                        library|entry point|calling convention
//   CSharpChecks.exe image FILE          prints FILE's PE kind and machine
//
// Exit code 0 when every check passed.
using System;
using System.Collections.Generic;
using System.Reflection;
using System.Runtime.InteropServices;
using System.Threading;
using OxaUsb;

internal static class CSharpChecks
{
    private static int failures;

    private static void Expect(bool ok, string what)
    {
        if (!ok)
        {
            ++failures;
            Console.WriteLine("FAIL: " + what);
        }
    }

    private static void ExpectEqual<T>(string what, T actual, T expected)
    {
        Expect(EqualityComparer<T>.Default.Equals(actual, expected),
               what + ": got " + actual + ", expected " + expected);
    }

    // Runs `call` and checks that it throws TException with `code`.
    private static void ExpectThrows<TException>(string what, int code, Action call)
        where TException : Exception
    {
        try
        {
            call();
            Expect(false, what + ": no exception, expected " + typeof(TException).Name);
        }
        catch (TException e)
        {
            CardException card = e as CardException;
            if (card != null)
                ExpectEqual(what + ": code", card.Code, code);
            Console.WriteLine("  " + what + ": " + typeof(TException).Name + ": " + e.Message);
        }
        catch (Exception e)
        {
            Expect(false, what + ": " + e.GetType().Name + " (" + e.Message + "), expected " +
                   typeof(TException).Name);
        }
    }

    private static bool Varies(ushort[] samples)
    {
        for (int i = 1; i < samples.Length; ++i)
            if (samples[i] != samples[0])
                return true;
        return false;
    }

    // The record as the marshaller lays it out: the library's offsets.
    private static void CheckLayout()
    {
        int pointer = IntPtr.Size;
        Type t = typeof(CardStruct);
        ExpectEqual("Marshal.SizeOf(CardStruct)", Marshal.SizeOf(t), 880 + 2 * pointer);
        string[] names = { "ParamC", "ParamD", "MaxSampleRate", "MinSampleRate", "ParamE", "BaseClock",
                           "ParamH", "ReservedArea", "ParamI", "GainList", "RateList" };
        int[] offsets = { 20, 48, 56, 64, 72, 80, 88, 92, 876, 880, 880 + pointer };
        for (int i = 0; i < names.Length; ++i)
            ExpectEqual("offset of " + names[i], Marshal.OffsetOf(t, names[i]).ToInt32(), offsets[i]);
    }

    private static void Present()
    {
        Console.WriteLine("layout, Check, Describe, Calibration");
        CheckLayout();
        Card.Check();
        CardInfo info = Card.Describe();
        ExpectEqual("ChannelCount", info.ChannelCount, 16);
        ExpectEqual("gains", string.Join(",", info.Gains), "1,2,5,10,20,50,100,200,500,1000");
        ExpectEqual("rates", string.Join(",", info.Rates),
                    "102400,51200,25600,20480,12800,10240,5120,2560,2048,1280");
        ExpectEqual("MaxSampleRate", info.MaxSampleRate, 102400.0);
        ExpectEqual("MinSampleRate", info.MinSampleRate, 125.0);
        ExpectEqual("BaseClock", info.BaseClock, 8192000);
        ExpectEqual("ParamD", info.Record.ParamD, 2);
        ExpectEqual("ParamE", info.Record.ParamE, 10000);
        ExpectEqual("ParamG", info.Record.ParamG, 8);
        ExpectEqual("ParamH", info.Record.ParamH, 1);
        Expect(Array.TrueForAll(info.Record.ReservedArea, b => b == 0), "ReservedArea was written");
        Expect(Math.Abs(Card.Calibration() - 1.0235) < 1e-12, "Calibration: " + Card.Calibration());

        Console.WriteLine("Configure");
        ExpectThrows<SettingException>("Configure channel 32", 7, () => Card.Configure(799, 32, 1, 1));
        ExpectThrows<SettingException>("Configure gain 3", 8, () => Card.Configure(799, 0, 1, 3));
        Card.Configure(799, 0, 1, 1);

        Console.WriteLine("ReadOnce");
        ushort[] block = new ushort[256];
        Card.ReadOnce(block);
        Expect(Varies(block), "ReadOnce: every sample is the same");
        ExpectThrows<ArgumentOutOfRangeException>("ReadOnce of 32768", 0,
                                                  () => Card.ReadOnce(new ushort[32768]));

        Console.WriteLine("sessions");
        for (int round = 0; round < 2; ++round)
        {
            Session kept;
            using (Session session = Card.Start())
            {
                kept = session;
                // During a session the wrapper allows only Read and Stop.
                ExpectThrows<InvalidOperationException>("Start during a session", 0, () => Card.Start());
                ExpectThrows<InvalidOperationException>("Describe during a session", 0,
                                                        () => Card.Describe());
                ushort[] samples = new ushort[1024];
                for (int i = 0; i < 3; ++i)
                {
                    Expect(!session.Read(samples), "Read reported an overflow");
                    Expect(Varies(samples), "Read: every sample is the same");
                }
                if (round == 0)
                    session.Stop(); // throws unless StopAD gives 0; Dispose then does nothing
            }
            ExpectEqual("StopCode", kept.StopCode, (int?)0);
            ExpectThrows<ObjectDisposedException>("Read after the end", 0,
                                                  () => kept.Read(new ushort[16]));
        }
        Console.WriteLine("Stop from another thread while Read runs");
        using (Session session = Card.Start())
        {
            Exception ended = null;
            int blocks = 0;
            Thread reader = new Thread(() =>
            {
                ushort[] samples = new ushort[1024];
                try
                {
                    while (true)
                    {
                        session.Read(samples);
                        ++blocks;
                    }
                }
                catch (Exception e)
                {
                    ended = e;
                }
            });
            reader.Start();
            Thread.Sleep(200);
            session.Stop();
            Expect(reader.Join(10000), "the reading thread did not end after Stop");
            Expect(blocks > 0, "no block was read before Stop");
            Expect(ended is ObjectDisposedException || ended is TransferException,
                   "the reading thread ended with " + ended);
            Console.WriteLine("  {0} blocks, then {1}", blocks, ended == null ? "-" : ended.GetType().Name);
        }
        Card.Check(); // the card is free again
    }

    private static void Absent()
    {
        Console.WriteLine("no card");
        ExpectThrows<NoCardException>("Check", 257, Card.Check);
        ExpectThrows<UnsupportedCardException>("Describe", -1, () => Card.Describe());
        ExpectEqual("Calibration", Card.Calibration(), 1.0);
        ExpectThrows<NoCardException>("Configure", 2, () => Card.Configure(799, 0, 1, 1));
        ExpectThrows<NoCardException>("ReadOnce", 2, () => Card.ReadOnce(new ushort[16]));
        // A failed start leaves no session behind: the second fails the same way.
        for (int i = 0; i < 2; ++i)
            ExpectThrows<NoCardException>("Start", 2, () => Card.Start());
    }

    private static void EntryPoints(string file)
    {
        Assembly assembly = Assembly.LoadFrom(file);
        foreach (Type type in assembly.GetTypes())
        {
            foreach (MethodInfo method in type.GetMethods(BindingFlags.Static | BindingFlags.Public |
                                                          BindingFlags.NonPublic | BindingFlags.DeclaredOnly))
            {
                object[] imports = method.GetCustomAttributes(typeof(DllImportAttribute), false);
                foreach (DllImportAttribute import in imports)
                    Console.WriteLine("{0}|{1}|{2}", import.Value, import.EntryPoint, import.CallingConvention);
            }
        }
    }

    private static void Image(string file)
    {
        PortableExecutableKinds kinds;
        ImageFileMachine machine;
        Assembly.LoadFrom(file).ManifestModule.GetPEKind(out kinds, out machine);
        Console.WriteLine("kinds: {0}", kinds);
        Console.WriteLine("machine: {0}", machine);
    }

    private static int Main(string[] args)
    {
        string mode = args.Length > 0 ? args[0] : "";
        try
        {
            if (mode == "present")
                Present();
            else if (mode == "absent")
                Absent();
            else if (mode == "entry-points" && args.Length == 2)
                EntryPoints(args[1]);
            else if (mode == "image" && args.Length == 2)
                Image(args[1]);
            else
            {
                Console.Error.WriteLine("usage: CSharpChecks.exe present|absent|entry-points FILE|image FILE");
                return 2;
            }
        }
        catch (Exception e)
        {
            ++failures;
            Console.WriteLine("FAIL: unexpected " + e);
        }
        if (failures != 0)
        {
            Console.WriteLine("{0} check(s) failed", failures);
            return 1;
        }
        if (mode == "present" || mode == "absent")
            Console.WriteLine("all checks passed");
        return 0;
    }
}
