// The C# example: checks the card, prints its descriptor, takes one block,
// then reads a continuous session of 10 blocks and prints each channel's mean
// in volts (offset binary: code 32768 is 0 V, full scale +-10 V divided by the
// gain). Against the simulated DLL it needs no card.
using System;
using OxaUsb;

internal static class Program
{
    private static int Main()
    {
        try
        {
            Card.Check();
            CardInfo info = Card.Describe();
            double calibration = Card.Calibration();
            Console.WriteLine("channels {0}, rates {1} .. {2} Hz, base clock {3} Hz, calibration {4}",
                info.ChannelCount, info.MinSampleRate, info.MaxSampleRate, info.BaseClock, calibration);
            Console.WriteLine("gains: {0}", string.Join(", ", info.Gains));

            const int channels = 4;
            // first word 799: 8192000 / (799 + 1) = 10240 samples per second
            // shared by the scan; first channel 0; second word: 4 channels; gain 1
            Card.Configure(799, 0, channels, 1);

            ushort[] block = new ushort[1024];
            Card.ReadOnce(block);
            Console.WriteLine("one block: first samples {0} {1} {2} {3}", block[0], block[1], block[2], block[3]);

            double[] sums = new double[channels];
            long perChannel = 0;
            using (Session session = Card.Start())
            {
                for (int i = 0; i < 10; ++i)
                {
                    if (session.Read(block))
                        Console.WriteLine("the card's FIFO overflowed: samples were lost before this block");
                    for (int s = 0; s + channels <= block.Length; s += channels)
                        for (int c = 0; c < channels; ++c)
                            sums[c] += ToVolts(block[s + c], 1.0);
                    perChannel += block.Length / channels;
                }
                session.Stop();
            }
            for (int c = 0; c < channels; ++c)
                Console.WriteLine("ch{0} mean {1:F4} V", c, sums[c] / perChannel);
            return 0;
        }
        catch (LibraryNotFoundException e)
        {
            Console.Error.WriteLine("error: {0}", e.Message);
            return 1;
        }
        catch (NoCardException e)
        {
            Console.Error.WriteLine("no card: {0}", e.Message);
            return 1;
        }
        catch (CardException e)
        {
            Console.Error.WriteLine("error: {0} (code {1})", e.Message, e.Code);
            return 1;
        }
    }

    private static double ToVolts(ushort code, double gain)
    {
        return (code - 32768) * 10.0 / (32768.0 * gain);
    }
}
