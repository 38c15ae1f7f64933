// The library's result codes as exceptions. Every exception carries the
// function that reported it and its code.
using System;

namespace OxaUsb
{
    /// <summary>A call of the library reported a failure.</summary>
    public class CardException : Exception
    {
        public string Function { get; private set; }
        public int Code { get; private set; }

        public CardException(string function, int code, string meaning)
            : base(function + " reported " + code + ": " + meaning)
        {
            Function = function;
            Code = code;
        }
    }

    /// <summary>No card answers: Check_Card 257, or code 2 (its pipe did not open).</summary>
    public sealed class NoCardException : CardException
    {
        public NoCardException(string function, int code, string meaning)
            : base(function, code, meaning) { }
    }

    /// <summary>A card answers with an identity this library does not support
    /// (Check_Card 256), or it gives no descriptor (Get_CARDTYPEINFO).</summary>
    public sealed class UnsupportedCardException : CardException
    {
        public UnsupportedCardException(string function, int code, string meaning)
            : base(function, code, meaning) { }
    }

    /// <summary>A transfer to or from the card failed (codes 3 to 6, Check_Card
    /// 258 and 259).</summary>
    public sealed class TransferException : CardException
    {
        public TransferException(string function, int code, string meaning)
            : base(function, code, meaning) { }
    }

    /// <summary>Set_Card refused a setting: 7 channel above 31, 8 gain not accepted.</summary>
    public sealed class SettingException : CardException
    {
        public SettingException(string function, int code, string meaning)
            : base(function, code, meaning) { }
    }

    /// <summary>StartAD found a session running already (6).</summary>
    public sealed class SessionException : CardException
    {
        public SessionException(string function, int code, string meaning)
            : base(function, code, meaning) { }
    }

    internal static class Codes
    {
        /// <summary>The exception for a non-zero code of one-byte results.</summary>
        internal static CardException ToException(string function, int code)
        {
            switch (code)
            {
            case 2:
                return new NoCardException(function, code, "a pipe did not open (no card)");
            case 3:
                return new TransferException(function, code, "the control channel did not open");
            case 4:
                return new TransferException(function, code, "a control request failed");
            case 5:
                return new TransferException(function, code, "writing a command failed");
            case 6:
                if (function == "StartAD")
                    return new SessionException(function, code, "a session exists already");
                if (function == "StopAD")
                    return new TransferException(function, code, "the card never confirmed the stop");
                return new TransferException(function, code, "reading a reply or a block failed");
            case 7:
                if (function == "Set_Card")
                    return new SettingException(function, code, "channel above 31");
                return new SettingException(function, code, "more than 32767 samples");
            case 8:
                return new SettingException(function, code, "gain not accepted");
            default:
                return new CardException(function, code, "unknown code");
            }
        }

        /// <summary>Check_Card's wider results.</summary>
        internal static CardException CheckCardException(int code)
        {
            const string function = "Check_Card";
            switch (code)
            {
            case 256:
                return new UnsupportedCardException(function, code, "the card's identity is not supported");
            case 257:
                return new NoCardException(function, code, "no card (the reply pipe did not open)");
            case 258:
                return new TransferException(function, code, "the control channel did not open");
            case 259:
                return new TransferException(function, code, "the identity read failed");
            default:
                return new CardException(function, code, "unknown code");
            }
        }
    }
}
