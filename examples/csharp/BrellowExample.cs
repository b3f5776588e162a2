// A small game loop that drives brellow from C# through P/Invoke (Mono's mcs, or .NET).
//
//   mcs -out:BrellowExample.exe BrellowExample.cs && mono BrellowExample.exe
//
// It writes a short tone of its own under a non-ASCII name, loads it by its UTF-16 path,
// asks what it is, and runs a few frames of a "game": a pause menu that opens and closes
// (a shot fired while it is open is dropped), then the shot that is heard. It exits with
// 1 and the library's reason when a call does not do what brellow.h says.
//
// The library's name is "brellow": brellow.dll on Windows. On Linux, Mono looks for
// libbrellow.so, which only a development install has; a game that ships the library
// beside itself ships the soname, libbrellow.so.0, and maps the name to it in
// BrellowExample.exe.config (next to the .exe):
//   <configuration><dllmap dll="brellow" target="libbrellow.so.0"/></configuration>
using System;
using System.IO;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;

static class Brellow
{
    const string Lib = "brellow";

    [StructLayout(LayoutKind.Sequential)]
    public struct SoundInfo
    {
        public uint Size, FormatTag, Channels, SampleRate, BitsPerSample, LoopStart, LoopLength, Reserved;
        public ulong Frames;
        public double Seconds;
    }

    [DllImport(Lib)] public static extern int CreateAudioEngine(uint count);
    // Paths are UTF-16: LPWStr is exactly that on every platform.
    [DllImport(Lib)] public static extern int CreateSoundEffectInstance(uint slot, [MarshalAs(UnmanagedType.LPWStr)] string path);
    [DllImport(Lib)] public static extern void SoundEffectPlayVolPtchPan(uint slot, double volume, double pitch, double pan);
    // Texts the library owns: IntPtr, never string (the marshaller would free them).
    [DllImport(Lib)] public static extern IntPtr BrellowLastError();
    [DllImport(Lib)] public static extern IntPtr BrellowVersion();
    [DllImport(Lib)] public static extern int BrellowLastErrorCode();
    [DllImport(Lib)] public static extern UIntPtr BrellowCopyLastError(byte[] buffer, UIntPtr size);
    [DllImport(Lib)] public static extern void BrellowSetMasterVolume(double volume);
    [DllImport(Lib)] public static extern double BrellowGetMasterVolume();
    [DllImport(Lib)] public static extern void BrellowPauseAll();
    [DllImport(Lib)] public static extern void BrellowResumeAll();
    [DllImport(Lib)] public static extern void BrellowStopOneShots(uint slot);
    [DllImport(Lib)] public static extern int BrellowSoundInfo(uint slot, ref SoundInfo info);
    [DllImport(Lib)] public static extern int BrellowOutputState();
    [DllImport(Lib)] public static extern void BrellowShutdown();

    public const uint AllSlots = 0xFFFFFFFF;

    // A UTF-8 text the library owns, copied into a managed string.
    public static string Text(IntPtr text)
    {
        if (text == IntPtr.Zero) return "";
        int n = 0;
        while (Marshal.ReadByte(text, n) != 0) ++n;
        var bytes = new byte[n];
        Marshal.Copy(text, bytes, 0, n);
        return Encoding.UTF8.GetString(bytes);
    }

    public static string LastError()
    {
        // Asked for its length first, then copied whole.
        ulong length = (ulong)BrellowCopyLastError(null, UIntPtr.Zero);
        var buffer = new byte[length + 1];
        BrellowCopyLastError(buffer, (UIntPtr)buffer.Length);
        return Encoding.UTF8.GetString(buffer, 0, (int)length);
    }
}

static class Program
{
    static int problems;

    static void Expect(string what, bool ok)
    {
        if (ok) return;
        ++problems;
        Console.WriteLine("UNEXPECTED: " + what + " [" + Brellow.LastError() + "]");
    }

    // 0.3 s of a 440 Hz triangle at half scale, 16-bit mono PCM at 44100 Hz.
    static void WriteTone(string path)
    {
        const int rate = 44100, frames = 13230;
        using (var w = new BinaryWriter(File.Create(path)))
        {
            w.Write(Encoding.ASCII.GetBytes("RIFF")); w.Write(36 + frames * 2);
            w.Write(Encoding.ASCII.GetBytes("WAVEfmt ")); w.Write(16);
            w.Write((short)1); w.Write((short)1); w.Write(rate); w.Write(rate * 2);
            w.Write((short)2); w.Write((short)16);
            w.Write(Encoding.ASCII.GetBytes("data")); w.Write(frames * 2);
            for (long i = 0; i < frames; ++i)
            {
                double t = (double)(i * 440 % rate) / rate;
                double tri = t < 0.5 ? 4.0 * t - 1.0 : 3.0 - 4.0 * t;
                w.Write((short)(long)(tri * 16383.0));
            }
        }
    }

    static int Main()
    {
        Console.WriteLine("brellow library " + Brellow.Text(Brellow.BrellowVersion()));
        string dir = Environment.GetEnvironmentVariable("TMPDIR");
        if (string.IsNullOrEmpty(dir)) dir = Path.GetTempPath();
        string tone = Path.Combine(dir, "brellow-cs-t\u00f6ne-\u266b.wav");
        WriteTone(tone);

        Expect("CreateAudioEngine(2)", Brellow.CreateAudioEngine(2) == 1);
        // 1: no sound device (the game plays on, silently, and the library keeps looking), 2: playing.
        int output = Brellow.BrellowOutputState();
        Expect("an output state", output == 1 || output == 2);
        Console.WriteLine(output == 1 ? "no sound device: playing silently" : "playing to the sound device");
        Expect("load by UTF-16 path", Brellow.CreateSoundEffectInstance(0, tone) == 0);
        var info = new Brellow.SoundInfo { Size = (uint)Marshal.SizeOf(typeof(Brellow.SoundInfo)) };
        Expect("BrellowSoundInfo", Brellow.BrellowSoundInfo(0, ref info) == 0);
        Console.WriteLine("sound: {0} frames, {1} Hz, {2} channel(s), {3:F3} s", info.Frames, info.SampleRate,
                          info.Channels, info.Seconds);
        Expect("the tone's length", info.Frames == 13230 && Math.Abs(info.Seconds - 0.3) < 1e-9);

        Expect("a missing file is refused", Brellow.CreateSoundEffectInstance(1, Path.Combine(dir, "no-such-sound.wav")) == -1);
        Expect("its code", Brellow.BrellowLastErrorCode() == unchecked((int)0x80070002));
        Expect("both ways to the text", Brellow.LastError() == Brellow.Text(Brellow.BrellowLastError()));
        Console.WriteLine("missing file: " + Brellow.LastError());

        Brellow.BrellowSetMasterVolume(1.0);
        Expect("master volume", Brellow.BrellowGetMasterVolume() == 1.0);

        // The game: frame 3 opens the pause menu, frame 6 fires a shot (dropped: paused),
        // frame 9 closes the menu, frame 12 fires the shot that is heard.
        for (int frame = 1; frame <= 15; ++frame)
        {
            if (frame == 3) Brellow.BrellowPauseAll();
            if (frame == 6 || frame == 12) Brellow.SoundEffectPlayVolPtchPan(0, 1.0, 0.0, 0.0);
            if (frame == 9) Brellow.BrellowResumeAll();
            Expect("frame " + frame, Brellow.LastError() == "");
            Thread.Sleep(16);
        }
        Console.WriteLine("playing " + tone);
        Thread.Sleep(600);
        Brellow.BrellowStopOneShots(Brellow.AllSlots);
        Expect("BrellowStopOneShots(all)", Brellow.LastError() == "");
        // Before the game exits or unloads the library: everything stops and the output closes.
        Brellow.BrellowShutdown();
        Expect("no engine after BrellowShutdown", Brellow.BrellowOutputState() == 0);
        File.Delete(tone);

        Console.WriteLine(problems == 0 ? "all results as documented" : problems + " unexpected result(s)");
        return problems == 0 ? 0 : 1;
    }
}
