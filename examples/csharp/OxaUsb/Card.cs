// A small wrapper over the eight functions: exceptions for the codes, the
// descriptor as managed arrays, and the continuous session as IDisposable.
//
// The library's rules hold here too: one session at a time, and while it runs
// only GetData (Session.Read) and StopAD (Session.Stop, Dispose). The wrapper
// refuses the other calls during a session with InvalidOperationException.
using System;
using System.Runtime.InteropServices;

namespace OxaUsb
{
    /// <summary>What Get_CARDTYPEINFO tells of the attached model.</summary>
    public sealed class CardInfo
    {
        public int ChannelCount { get; internal set; }
        public double[] Gains { get; internal set; }  // ascending
        public double[] Rates { get; internal set; }  // samples per second, descending
        public double MaxSampleRate { get; internal set; }
        public double MinSampleRate { get; internal set; }
        public int BaseClock { get; internal set; }
        public CardStruct Record { get; internal set; } // every field as the library wrote it
    }

    public static class Card
    {
        /// <summary>The most samples that one block may hold.</summary>
        public const int MaxBlockSamples = 32767;

        private static readonly object Gate = new object();
        private static Session running;

        /// <summary>Check_Card: throws unless a supported card answers.</summary>
        public static void Check()
        {
            int code;
            lock (Gate)
            {
                RefuseDuringSession("Check_Card");
                code = Native.Check_Card();
            }
            if (code != 0)
                throw Codes.CheckCardException(code);
        }

        /// <summary>Get_CARDTYPEINFO: throws UnsupportedCardException when the
        /// library gives no descriptor (no card, a card without a model number,
        /// or an unknown model).</summary>
        public static CardInfo Describe()
        {
            CardStruct card = CardStruct.Create();
            double[] gains = new double[CardStruct.ListRoom];
            double[] rates = new double[CardStruct.ListRoom];
            GCHandle gainHandle = GCHandle.Alloc(gains, GCHandleType.Pinned);
            GCHandle rateHandle = GCHandle.Alloc(rates, GCHandleType.Pinned);
            try
            {
                card.GainList = gainHandle.AddrOfPinnedObject();
                card.RateList = rateHandle.AddrOfPinnedObject();
                lock (Gate)
                {
                    RefuseDuringSession("Get_CARDTYPEINFO");
                    Native.Get_CARDTYPEINFO(ref card);
                }
            }
            finally
            {
                gainHandle.Free();
                rateHandle.Free();
            }
            if (card.ChannelCount == -1)
                throw new UnsupportedCardException("Get_CARDTYPEINFO", -1,
                    "no descriptor (no card, no model number, or an unknown model)");
            CardInfo info = new CardInfo();
            info.ChannelCount = card.ChannelCount;
            info.Gains = Take(gains, card.GainCount);
            info.Rates = Take(rates, card.RateCount);
            info.MaxSampleRate = card.MaxSampleRate;
            info.MinSampleRate = card.MinSampleRate;
            info.BaseClock = card.BaseClock;
            card.GainList = IntPtr.Zero; // the arrays are no longer pinned
            card.RateList = IntPtr.Zero;
            info.Record = card;
            return info;
        }

        /// <summary>Get_CARD_PARA: the calibration value, 1.0 when the card holds
        /// none or cannot be asked.</summary>
        public static double Calibration()
        {
            double value;
            lock (Gate)
            {
                RefuseDuringSession("Get_CARD_PARA");
                Native.Get_CARD_PARA(out value);
            }
            return value;
        }

        /// <summary>Set_Card: channel, gain and the two set-up words.</summary>
        public static void Configure(ushort firstWord, uint channel, uint secondWord, uint gain)
        {
            byte code;
            lock (Gate)
            {
                RefuseDuringSession("Set_Card");
                code = Native.Set_Card(firstWord, channel, secondWord, gain);
            }
            if (code != 0)
                throw Codes.ToException("Set_Card", code);
        }

        /// <summary>GetDataOnce: start, one block of samples.Length samples, stop.</summary>
        public static void ReadOnce(ushort[] samples)
        {
            ushort count = BlockCount(samples);
            byte status;
            lock (Gate)
            {
                RefuseDuringSession("GetDataOnce");
                Native.GetDataOnce(samples, count, out status);
            }
            if (status != 0)
                throw Codes.ToException("GetDataOnce", status);
        }

        /// <summary>StartAD: a continuous session, ended by Stop or Dispose.</summary>
        public static Session Start()
        {
            lock (Gate)
            {
                RefuseDuringSession("StartAD");
                byte code = Native.StartAD();
                if (code == 6)
                    throw Codes.ToException("StartAD", code); // another session: not ours to stop
                if (code != 0)
                {
                    // The session may exist all the same (the start frame failed):
                    // end it before reporting.
                    Native.StopAD();
                    throw Codes.ToException("StartAD", code);
                }
                running = new Session();
                return running;
            }
        }

        internal static ushort BlockCount(ushort[] samples)
        {
            if (samples == null)
                throw new ArgumentNullException("samples");
            if (samples.Length < 1 || samples.Length > MaxBlockSamples)
                throw new ArgumentOutOfRangeException("samples", samples.Length,
                    "a block holds 1 to " + MaxBlockSamples + " samples");
            return (ushort)samples.Length;
        }

        internal static byte StopSession(Session session)
        {
            lock (Gate)
            {
                byte code = Native.StopAD();
                if (running == session)
                    running = null;
                return code;
            }
        }

        private static void RefuseDuringSession(string function)
        {
            if (running != null)
                throw new InvalidOperationException(function +
                    " during a continuous session: only GetData and StopAD may be called");
        }

        private static double[] Take(double[] list, int count)
        {
            if (count < 0 || count > list.Length)
                count = 0;
            double[] result = new double[count];
            Array.Copy(list, result, count);
            return result;
        }
    }

    /// <summary>A continuous session between StartAD and StopAD. Read blocks on
    /// one thread; Stop or Dispose from any thread ends it.</summary>
    public sealed class Session : IDisposable
    {
        private int stopped; // 0 running, 1 stopped

        internal Session() { }

        /// <summary>The code that StopAD returned; null while the session runs.</summary>
        public int? StopCode { get; private set; }

        /// <summary>GetData: fills samples (1 to 32767 of them). Returns true when
        /// the card's FIFO overflowed since the last such report (code 102): the
        /// block is valid, samples before it were lost.</summary>
        public bool Read(ushort[] samples)
        {
            ushort count = Card.BlockCount(samples);
            if (System.Threading.Volatile.Read(ref stopped) != 0)
                throw new ObjectDisposedException("Session", "the session has ended");
            byte status;
            Native.GetData(samples, count, out status);
            if (status == 102)
                return true;
            if (status != 0)
                throw Codes.ToException("GetData", status);
            return false;
        }

        /// <summary>StopAD: ends the session (within a few seconds even when the
        /// card does not answer); throws when StopAD reports a failure.</summary>
        public void Stop()
        {
            int code = End();
            if (code != 0)
                throw Codes.ToException("StopAD", code);
        }

        /// <summary>Ends the session like Stop, but never throws: StopCode keeps
        /// StopAD's result.</summary>
        public void Dispose()
        {
            End();
        }

        private int End()
        {
            if (System.Threading.Interlocked.Exchange(ref stopped, 1) != 0)
                return 0; // ended before
            byte code = Card.StopSession(this);
            StopCode = code;
            return code;
        }
    }
}
