// This library side by side with the libraries a host would pick instead, and with
// the platform called directly, on the same files in the same run.
//
//   brellow_bench_peers run --files DIR --out DIR --work DIR [--full] [--repeats N] [--cpus H,M]
//       [--only-mix | --only-idle | --only-storm-idle] [--driver DRIVER] [--storm-shots N]
//
// Every measurement runs in a child process of its own (the same program, "child ..."),
// so that no library's device or mixer thread competes with another's, and each child
// gets the same environment: SDL's dummy driver for the SDL-based libraries, OpenAL
// Soft's null back end, 48 kHz stereo float output everywhere.
#include "child_process.h"
#include "measure.h"
#include "peers.h"

#include <dirent.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace bench {
namespace {

// ================================================================ child side

int Fail(const std::string& why) {
    // The line becomes the "error" value RunChild reads from the pipe, and the 2, handed back
    // through Child and main, is the exit status that marks the run as failed even without it.
    std::printf("error %s\n", why.c_str());
    std::fflush(stdout);
    return 2;
}

// The seed alone decides the sequence, so two processes that ask for the same count and seed play
// the same levels, whatever their library. The braces draw volume, pitch and pan in that order for
// each shot; changing the order would change every sequence.
std::vector<Shot> Shots(size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> volume(0.3f, 1.0f), pitch(-0.5f, 0.5f), pan(-1.0f, 1.0f);
    std::vector<Shot> shots(count);
    for (Shot& s : shots) s = Shot{volume(random), pitch(random), pan(random)};
    return shots;
}

// The first load is not timed. It finds out whether the library takes the format at all, and it
// makes sure that each timed load below finds a sound already in place.
int ChildLoad(Peer& peer, const std::string& file, int reps) {
    if (!peer.Load(file)) {
        // An unsupported format ends with status 0, so the parent doesn't take it for a failure:
        // Repeat passes it on and Cell writes "unsupported" in the table.
        Emit("unsupported", 1);
        return 0;
    }
    std::vector<double> ns;
    for (int i = 0; i < reps; ++i) {
        const int64_t t0 = NowNs();
        const bool ok = peer.Load(file);
        const int64_t t1 = NowNs();
        // A failure here discards the run's samples altogether, since a median over the loads that
        // happened to work would hide it.
        if (!ok) return Fail("load failed after succeeding once");
        ns.push_back(double(t1 - t0));
    }
    Emit("median_ns", Quantile(ns, 0.5));
    Emit("p90_ns", Quantile(ns, 0.9));
    Emit("min_ns", Quantile(ns, 0.0));
    return 0;
}

// ---------------------------------------------------------------- thread placement
// "free", "same:C" (every thread on CPU C) or "split:H:M" (the calling thread on H, every
// thread the library starts on M). Threads inherit the creator's mask, so the calling
// thread sits on M while the library opens its output and moves to H afterwards.
struct Placement {
    // -1 means not pinned. Both stay -1 for "free" and for a split that can't be read in full.
    int host = -1, mixer = -1;
    // "same:3" gives host 3 and mixer 3; "split:2:5" gives host 2 and mixer 5. In "split:2" sscanf
    // reads one number and has already stored it in host, so both are put back to -1 instead of
    // leaving half a placement.
    static Placement Parse(const std::string& text) {
        Placement p;
        if (text.rfind("same:", 0) == 0) p.host = p.mixer = std::atoi(text.c_str() + 5);
        else if (text.rfind("split:", 0) == 0 && std::sscanf(text.c_str() + 6, "%d:%d", &p.host, &p.mixer) != 2)
            p.host = p.mixer = -1;
        return p;
    }
    bool pinned() const { return host >= 0; }
};

// Pid 0 stands for the calling thread, not the process: threads that already run keep their masks,
// and those the caller starts later inherit the new one. Child relies on both when it pins twice.
bool PinCallingThread(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

// Every other thread of the process must be on the mixer CPU alone: checked, not assumed.
void EmitPlacement(const Placement& p) {
    long others = 0, onMixer = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        const pid_t self = pid_t(syscall(SYS_gettid));
        while (dirent* e = readdir(dir)) {
            // The "." and ".." entries turn into 0 and are skipped along with the calling thread,
            // which has its own CPU.
            const pid_t tid = pid_t(std::atol(e->d_name));
            if (tid <= 0 || tid == self) continue;
            ++others;
            cpu_set_t set;
            CPU_ZERO(&set);
            // A mask of two CPUs does not count even if the mixer CPU is one of them. A thread
            // whose mask can't be read is counted among the others but not as placed, so the two
            // totals differ and the report says so.
            if (sched_getaffinity(tid, sizeof set, &set) == 0 && CPU_COUNT(&set) == 1 && CPU_ISSET(p.mixer, &set))
                ++onMixer;
        }
        closedir(dir);
    }
    Emit("threads_other", double(others));
    Emit("threads_on_mixer_cpu", double(onMixer));
}

// `spinNs` > 0: the timed section is a spin that long in place of the call, and the play
// comes untimed after it, so the audio thread works as in the real run: what the machine
// alone adds to a section of that length.
int ChildPlay(Peer& peer, const std::string& file, int count, int intervalUs, const std::string& samplesOut,
              int64_t spinNs = 0) {
    if (!peer.PrepareOneShot(file)) return Fail("cannot load " + file);
    // The timed plays take the first `count` shots and the warm-up the 200 behind them. With 3000
    // timed calls the warm-up uses shots 3000 to 3199.
    const std::vector<Shot> shots = Shots(size_t(count) + 200, 17);
    const int64_t period = int64_t(intervalUs) * 1000;
    // Warm: the library reaches its steady number of voices before anything is timed.
    int64_t next = NowNs();
    for (int i = 0; i < 200; ++i) {
        // Each deadline is counted from the last deadline, not from the moment a play returned, so
        // a late wake-up doesn't push back the plays after it.
        SleepUntilNs(next += period);
        peer.Play(shots[size_t(count) + size_t(i)]);
    }
    // A silent engine would answer every call at once and measure nothing.
    if (peer.AllocatedVoices() == 0) return Fail("no voice was made: the output is silent");
    std::vector<double> ns;
    // Room for all samples is taken now, so that the vector doesn't reallocate between timed
    // calls.
    ns.reserve(size_t(count));
    long dropped = 0;
    for (int i = 0; i < count; ++i) {
        SleepUntilNs(next += period);
        const int64_t t0 = NowNs();
        bool ok;
        int64_t t1;
        if (spinNs > 0) {
            // t1 is the first clock reading at least spinNs after t0, so with 1000 a sample is
            // 1000 ns plus whatever delayed the loop. The play follows once t1 is fixed.
            while ((t1 = NowNs()) - t0 < spinNs) {
            }
            ok = peer.Play(shots[size_t(i)]);
        } else {
            ok = peer.Play(shots[size_t(i)]);
            t1 = NowNs();
        }
        // A refused play still leaves its time in the samples; the count of them goes beside the
        // percentiles so that a library that answers quickly by refusing shows up.
        dropped += !ok;
        ns.push_back(double(t1 - t0));
    }
    // One whole number of nanoseconds per line, which ReadSamples reads back for the plot. The
    // samples go through a file because the pipe carries one value per key.
    if (FILE* f = std::fopen(samplesOut.c_str(), "w")) {
        for (double v : ns) std::fprintf(f, "%.0f\n", v);
        std::fclose(f);
    }
    Emit("median_ns", Quantile(ns, 0.5));
    Emit("p99_ns", Quantile(ns, 0.99));
    Emit("p999_ns", Quantile(ns, 0.999));
    Emit("dropped", double(dropped));
    // The cost of the clock readings is reported for the reader and is not taken off the samples.
    Emit("timer_ns", TimerOverheadNs());
    Emit("voices", double(peer.AllocatedVoices()));
    return 0;
}

// The host thread's CPU per shot, in the same process: batches of 100 periods that fire
// a shot each period alternate with batches that run the same loop and fire nothing.
// Two figures: the thread-CPU readings around each call, less the same readings around
// nothing in the other batches (what the readings cost); and the whole batches' CPU
// difference (sleeps, wake-ups and the loop cancel out, anything the shots cost outside
// the calls stays in). Each pair of batches gives one sample of each.
struct MeanSe {
    // NAN until there is enough to go on: no samples leave both unset, a single one sets the mean
    // alone.
    double mean = NAN, se = NAN;
};
// The error is the sample standard deviation (divisor n - 1) over the root of n. For 1, 2 and 3
// the mean is 2, the squares add up to 2, and the error is sqrt(2 / 2 / 3), about 0.58.
MeanSe MeanAndError(const std::vector<double>& xs) {
    MeanSe r;
    if (xs.empty()) return r;
    double sum = 0, squares = 0;
    for (double x : xs) sum += x;
    r.mean = sum / double(xs.size());
    for (double x : xs) squares += (x - r.mean) * (x - r.mean);
    if (xs.size() > 1) r.se = std::sqrt(squares / double(xs.size() - 1) / double(xs.size()));
    return r;
}

//
// The whole process's CPU per shot comes from the same pairs: every thread's CPU time over
// each batch, fired less not fired. A shot's mixing cancels when the sound lasts two
// batches (it mixes as long in the batch that does not fire as in the two that do), and
// its buffer end then falls in the next batch that fires, so pitch is left at 0 here.
int ChildStorm(Peer& peer, const std::string& file, long count, int rateHz, long batch) {
    if (!peer.PrepareOneShot(file)) return Fail("cannot load " + file);
    std::vector<Shot> shots = Shots(4096, 23);
    for (Shot& s : shots) s.pitch = 0;
    // At least one shot per batch, as the size is a divisor below.
    const long kBatch = std::max(1L, batch);
    // Counts pairs of batches. 4000 shots in batches of 50 make 80 pairs, which is 8000 periods
    // and so 8 s at 1000 per second. Shots that don't fill a batch are left out, and "shots"
    // reports what was really fired.
    const long batches = std::max(1L, count / kBatch);
    const int64_t period = 1000000000 / rateHz;
    // Taken once the sound is prepared, so the growth shown in the report is the storm's and not
    // the file's.
    const long rss0 = RssKb();
    // peakPlaying starts at -1, and a negative figure is what StormSection prints as "n/a".
    long peakVoices = 0, peakPlaying = -1, dropped = 0, fired = 0;
    std::vector<double> inCalls, wholeBatch, wholeProcess;  // ns per shot, one per pair of batches
    // Per-thread readings at a batch's start and end, matched by thread id. A thread found in just
    // one of the two adds nothing to byThread.
    std::vector<std::pair<long, int64_t>> each0, each1;
    std::map<long, int64_t> byThread;  // fired less not fired, over the pairs counted
    // Volatile, so the compiler has to keep the reads in the batch that doesn't fire.
    volatile float sink = 0;
    const int64_t wall0 = NowNs(), process0 = ProcessCpuNs();
    int64_t next = wall0;
    for (long b = 0; b < batches; ++b) {
        // Indexed by `fire`: slot 1 holds the batch that plays, slot 0 the one that doesn't.
        int64_t whole[2] = {0, 0}, calls[2] = {0, 0}, threads[2] = {0, 0};
        // Firing comes first, and the cancelling depends on that order. With 50 ms batches and a
        // 100 ms sound, a shot fired 20 ms into its batch sounds for 30 ms there, for 50 ms in the
        // quiet batch and for 20 ms in the next batch that fires: 50 ms on either side of the
        // subtraction.
        for (int fire = 1; fire >= 0; --fire) {
            // The all-threads reading encloses the calling thread's own. c0 is read after it here
            // and `whole` is closed before it below, so the cost of going through every thread
            // stays out of the host figure.
            const int64_t t0 = AllThreadsCpuNs(&each0);
            const int64_t c0 = ThreadCpuNs();
            for (long i = 0; i < kBatch; ++i) {
                SleepUntilNs(next += period);
                // `fired` moves on after the pair, so both batches walk through the same shots.
                // The index wraps round at 4096.
                const Shot& shot = shots[size_t(fired + i) % shots.size()];
                const int64_t r0 = ThreadCpuNs();
                if (fire) dropped += !peer.Play(shot);
                else sink = sink + shot.volume;
                // Both kinds of batch take the same two clock readings per period. What they cost
                // is then in calls[0] as well as calls[1], and the subtraction removes it.
                calls[fire] += ThreadCpuNs() - r0;
            }
            whole[fire] = ThreadCpuNs() - c0;
            threads[fire] = AllThreadsCpuNs(&each1) - t0;
            // Which thread the time went to: fired batches add, the others take away.
            if (b > 0)
                for (const auto& [tid, ns] : each1)
                    for (const auto& [tid0, ns0] : each0)
                        if (tid0 == tid) byThread[tid] += (fire ? 1 : -1) * (ns - ns0);
        }
        fired += kBatch;
        // If the readings add up to 150,000 ns in the batch that fires and 25,000 ns in the other,
        // a batch of 50 gives (150,000 - 25,000) / 50 = 2,500 ns per shot.
        inCalls.push_back(double(calls[1] - calls[0]) / double(kBatch));
        wholeBatch.push_back(double(whole[1] - whole[0]) / double(kBatch));
        // The first pair lacks the buffer ends of the pair before it.
        if (b > 0) wholeProcess.push_back(double(threads[1] - threads[0]) / double(kBatch));
        // Voices are looked at once per pair, after its quiet batch, outside the timed parts; the
        // peaks are the highest of these readings.
        peakVoices = std::max(peakVoices, peer.AllocatedVoices());
        peakPlaying = std::max(peakPlaying, peer.PlayingVoices());
    }
    // Read before the wait below, so that half a second of near silence doesn't thin out the
    // process CPU share.
    const int64_t wall1 = NowNs(), process1 = ProcessCpuNs();
    const long rss1 = RssKb();
    SleepNs(500000000);  // every shot has ended by now
    Emit("shots", double(fired));
    Emit("dropped", double(dropped));
    Emit("peak_voices", double(peakVoices));
    Emit("peak_playing", double(peakPlaying));
    // Asked for after the wait, so this is what the library still holds once its sounds are over.
    Emit("voices_after", double(peer.AllocatedVoices()));
    Emit("rss_before_kb", double(rss0));
    Emit("rss_end_kb", double(rss1));
    Emit("rss_peak_kb", double(PeakRssKb()));
    const MeanSe calls = MeanAndError(inCalls), whole = MeanAndError(wholeBatch),
                 process = MeanAndError(wholeProcess);
    Emit("host_ns_per_shot", calls.mean);
    Emit("host_ns_per_shot_se", calls.se);
    Emit("batch_ns_per_shot", whole.mean);
    Emit("batch_ns_per_shot_se", whole.se);
    Emit("process_ns_per_shot", process.mean);
    Emit("process_ns_per_shot_se", process.se);
    // Per thread name (threads of one name summed), for where the whole process's time went.
    std::map<std::string, int64_t> byName;
    for (const auto& [tid, ns] : byThread) byName[ThreadName(tid)] += ns;
    // The divisor is the shots of the pairs that byThread covers, one pair fewer than were run: 80
    // pairs of 50 give 79 * 50 = 3950. With a single pair it is 0 and no thread figure is printed.
    const double counted = double(wholeProcess.size()) * double(kBatch);
    for (const auto& [name, ns] : byName)
        if (counted > 0) Emit(("thread_ns_per_shot_" + name).c_str(), double(ns) / counted);
    Emit("process_cpu_ns", double(process1 - process0));
    Emit("wall_ns", double(wall1 - wall0));
    return 0;
}

// Mixing cost per rendered frame, in one process: a window with nothing playing (the
// idle baseline), then windows with more and more looped sounds. Each window reports
// process CPU and the frames the output rendered in it.
int ChildMix(Peer& peer, const std::string& file, const std::vector<int>& counts, double seconds) {
    // Half a second for the output to settle, so its start-up is not charged to the idle window.
    SleepNs(500000000);
    int playing = 0;
    for (size_t w = 0; w < counts.size(); ++w) {
        const int want = counts[w];
        // Loops are added and not taken away, so the counts must not fall from one window to the
        // next. For 0, 16, 64, 128 this starts nothing, then 16, 48 and 64 more.
        if (want > playing) {
            if (!peer.StartLoops(file, want - playing)) return Fail("cannot start the loops");
            playing = want;
            // Keeps the work of loading and starting the new loops out of the window that follows.
            SleepNs(300000000);
        }
        const uint64_t pass0 = SdlPasses();
        // Frames, wall clock and CPU are read in the same order at both ends, so the small delay
        // between the readings is nearly the same on each side and drops out of the differences.
        const int64_t f0 = peer.RenderedFrames(), wall0 = NowNs(), cpu0 = ProcessCpuNs();
        SleepNs(int64_t(seconds * 1e9));
        const int64_t f1 = peer.RenderedFrames(), wall1 = NowNs(), cpu1 = ProcessCpuNs();
        const uint64_t pass1 = SdlPasses();
        // The number of sounds is the suffix of each key, as in "cpu_ns_64"; MixingSection builds
        // the same keys from its own list.
        const std::string k = std::to_string(want);
        Emit(("cpu_ns_" + k).c_str(), double(cpu1 - cpu0));
        Emit(("wall_ns_" + k).c_str(), double(wall1 - wall0));
        // A negative frame count from the peer means it can't tell. It is passed on as -1, and
        // MixingSection then works from the sink's nominal rate.
        Emit(("frames_" + k).c_str(), f0 < 0 || f1 < 0 ? -1.0 : double(f1 - f0));
        // The audio thread's CPU inside each device callback, per frame: the median pass
        // is what mixing costs when nothing else got in its way.
        std::vector<double> passes = SdlPassNsPerFrame(pass0, pass1);
        // Without callback readings the pass keys are left out altogether, which the parent takes
        // as "no such figure" and not as zero.
        if (!passes.empty()) {
            Emit(("passes_" + k).c_str(), double(passes.size()));
            Emit(("pass_median_" + k).c_str(), Quantile(passes, 0.5));
        }
    }
    Emit("voices", double(peer.AllocatedVoices()));
    return 0;
}

// Process CPU with nothing playing: before any sound, right after a storm of `shots`
// overlapping one-shots has ended (the voices it left still held), and `waitSeconds` later.
// Each window is `seconds` long.
int ChildIdle(Peer& peer, const std::string& file, int shots, double seconds, double waitSeconds) {
    if (!peer.PrepareOneShot(file)) return Fail("cannot load " + file);
    // Gives CPU time over wall time, so 0.02 is 2 % of one core. The voices are counted at the end
    // of the window, after the CPU reading.
    auto window = [&](const char* name) {
        const int64_t wall0 = NowNs(), cpu0 = ProcessCpuNs();
        SleepNs(int64_t(seconds * 1e9));
        const int64_t wall1 = NowNs(), cpu1 = ProcessCpuNs();
        Emit((std::string("idle_") + name).c_str(), double(cpu1 - cpu0) / double(wall1 - wall0));
        Emit((std::string("voices_") + name).c_str(), double(peer.AllocatedVoices()));
    };
    // Lets the work of opening the output and preparing the sound die down before the first
    // window.
    SleepNs(500000000);
    window("before");
    long dropped = 0;
    // Fired back to back with no pacing, so that the sounds overlap and the library is pushed to
    // its largest number of voices.
    for (int i = 0; i < shots; ++i) dropped += !peer.Play(Shot{0.5f, 0.0f, 0.0f});
    Emit("storm_dropped", double(dropped));
    Emit("storm_voices", double(peer.AllocatedVoices()));
    SleepNs(1000000000);  // every shot has ended
    window("after_storm");
    SleepNs(int64_t(waitSeconds * 1e9));
    window("later");
    return 0;
}

// "0,16,64,128" gives those four numbers in that order, and an empty text gives none. An item that
// isn't a number becomes 0.
std::vector<int> ParseCounts(const std::string& text) {
    std::vector<int> out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) out.push_back(std::atoi(item.c_str()));
    return out;
}

// argv[1] is the word "child", so the library is argv[2], the placement argv[3], the test argv[4],
// and the test's own arguments begin at argv[5].
int Child(int argc, char** argv) {
    // child LIB PLACEMENT TEST args...
    if (argc < 5) return Fail("usage: child LIB PLACEMENT TEST ...");
    const std::string lib = argv[2], test = argv[4];
    const Placement placement = Placement::Parse(argv[3]);
    std::unique_ptr<Peer> peer = MakePeer(lib);
    if (!peer) return Fail("unknown library " + lib);
    // This pin has to come before Open, while the library has no threads yet; the second one, to
    // the host CPU, has to come after. In the other order the library's threads would inherit the
    // host CPU.
    if (placement.pinned() && !PinCallingThread(placement.mixer)) return Fail("cannot pin to the mixer CPU");
    std::string why;
    if (!peer->Open(why)) return Fail(why);
    if (placement.pinned()) {
        if (!PinCallingThread(placement.host)) return Fail("cannot pin to the host CPU");
        // Runs after Open so that the threads the library started are there to be counted. An
        // unpinned child prints no thread figures, and the parent's checks skip it.
        EmitPlacement(placement);
    }
    // The description may contain spaces, since the parent splits at the first one and keeps the
    // rest.
    std::printf("info %s\n", peer->Describe().c_str());
    int rc = 2;
    // Each test insists on its exact number of arguments. "load" has two of its own, a file and a
    // count, which makes argc 7; a wrong number falls through to the error at the end.
    if (test == "load" && argc == 7) rc = ChildLoad(*peer, argv[5], std::atoi(argv[6]));
    else if (test == "play" && argc == 9)
        rc = ChildPlay(*peer, argv[5], std::atoi(argv[6]), std::atoi(argv[7]), argv[8],
                       lib == "brellow-spin" ? 1000 : 0);
    else if (test == "storm" && argc == 9)
        rc = ChildStorm(*peer, argv[5], std::atol(argv[6]), std::atoi(argv[7]), std::atol(argv[8]));
    else if (test == "mix" && argc == 8) rc = ChildMix(*peer, argv[5], ParseCounts(argv[6]), std::atof(argv[7]));
    else if (test == "idle" && argc == 9)
        rc = ChildIdle(*peer, argv[5], std::atoi(argv[6]), std::atof(argv[7]), std::atof(argv[8]));
    else return Fail("bad arguments for " + test);
    // Pushes out the figures still in the buffer, as standard output is a pipe here and not
    // written line by line.
    std::fflush(stdout);
    return rc;
}

// ================================================================ parent side

struct Options {
    // The folder of sound files to play, the folder the reports and the plot go to, and a scratch
    // folder for samples, the gnuplot script and OpenAL Soft's settings.
    std::string files, out, work;
    bool full = false;
    // Processes per load figure and rounds per section. Main keeps it at 1 or more, and the storm,
    // idle and mixing sections raise it to minimums of their own.
    int repeats = 3;
    int hostCpu = -1, mixerCpu = -1;  // --cpus H,M; default: the two idlest when the run starts
    // Set by ChooseCpus and left false by --cpus; the full report uses it to say where the two
    // numbers came from.
    bool cpusChosen = false;
    bool mixOnly = false;  // --only-mix: the mixing section alone, into mixing-run.md
    bool idleOnly = false;  // --only-idle: idle CPU before and after a storm, into idle-run.md
    long stormShots = 0;  // --storm-shots: one-shots per storm run (0: the default for the run)
    bool stormIdleOnly = false;  // --only-storm-idle: the play, storm and idle sections, into peers-DRIVER.md
    std::string driver = "dummy";  // --driver: SDL's audio driver for every child
};

// Filled by Main and ChooseCpus before a section runs and read from then on. A child returns from
// Main before the options are parsed, so what it needs has to reach it as arguments or
// environment.
Options g_options;
int64_t g_startNs = 0;

// Set between fork and execv, so the values are in place before the new program starts and the
// parent's own environment stays as it was. They replace settings of the same name from the user's
// shell.
Environment ChildEnvironment() {
    // The one environment every library runs in.
    return {{"SDL_AUDIODRIVER", g_options.driver},
            {"SDL_DISKAUDIOFILE", "/dev/null"},
            {"SDL_AUDIO_FREQUENCY", "48000"},
            {"SDL_AUDIO_CHANNELS", "2"},
            {"ALSOFT_DRIVERS", "null"},
            {"ALSOFT_CONF", g_options.work + "/alsoft.conf"},
            {"XDG_CONFIG_HOME", g_options.work + "/xdg"}};
}

// Every child is "LIB PLACEMENT TEST ..."; loads run unpinned.
Values RunChild(const std::vector<std::string>& args, int timeoutSeconds) {
    // Load runs are written without a placement: {"brellow", "load", FILE, "300"} becomes
    // {"brellow", "free", "load", FILE, "300"}. The other tests have to give theirs.
    std::vector<std::string> full = args;
    if (full.size() >= 2 && full[1] == "load") full.insert(full.begin() + 1, "free");
    // The qualified name reaches the function in child_process.h; a plain RunChild would find this
    // one, which hides it.
    return bench::RunChild(full, ChildEnvironment(), timeoutSeconds);
}

// The median over repeats of every numeric key; the first info and error are kept.
Values Repeat(const std::vector<std::string>& args, int timeoutSeconds, int repeats) {
    // Needs at least one repeat, because the merge starts from the first run.
    std::vector<Values> runs;
    for (int r = 0; r < repeats; ++r) {
        Values v = RunChild(args, timeoutSeconds);
        // One failed or unsupported run stands for the whole series, and the runs before it are
        // dropped: a median over the rest would look like a full result.
        if (v.count("error") || v.count("unsupported")) return v;
        runs.push_back(v);
    }
    Values merged = runs.front();
    // The first run decides which keys are merged. A key that a later run lacks comes in as NAN.
    for (const auto& [key, text] : runs.front()) {
        if (key == "info") continue;
        std::vector<double> xs;
        for (const Values& v : runs) xs.push_back(Num(v, key.c_str()));
        char buf[64];
        // Stored as text again so that the result looks like a single run's to Cell and Get. Six
        // digits are kept: 1234567 becomes 1.23457e+06.
        std::snprintf(buf, sizeof buf, "%.6g", Median(xs));
        merged[key] = buf;
    }
    return merged;
}

// The keys are the names the sections pass to a child as LIB. A library added to a section needs a
// line here, or the report shows "?".
const char* Display(const std::string& lib) {
    if (lib == "brellow") return "this library";
    if (lib == "brellow-fixed") return "this library, the same levels every play";
    if (lib == "brellow-spin") return "no call: a 1 µs spin beside this library's plays (the machine's floor)";
    if (lib == "sdlmixer") return "SDL_mixer";
    if (lib == "openal") return "OpenAL Soft";
    if (lib == "faudio") return "FAudio: find idle voice, start, submit (floor)";
    if (lib == "faudio-all") return "FAudio: find idle voice, every call of a play";
    if (lib == "faudio-handover") return "FAudio, the same hand-over with nothing around it (floor)";
    if (lib == "read") return "one read() (limit)";
    if (lib == "none") return "no library (check: nets to 0)";
    return "?";
}

// NAN is how a missing key, a failed run and an unavailable figure all arrive here, so "n/a" is
// written in this one place for them.
std::string Fmt(double v, int decimals = 1) {
    if (std::isnan(v)) return "n/a";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}
// The divisor can be zero or below, as many figures are differences against a baseline, and a
// ratio to such a number would mean nothing. Otherwise 1.5 against 2 gives "0.75", and below 1
// means that `a` is the cheaper.
std::string Ratio(double a, double b) {
    if (std::isnan(a) || std::isnan(b) || b <= 0) return "n/a";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", a / b);
    return buf;
}
// `scale` changes the unit: 2500 ns with 1e-3 prints as "2.5" µs. A failure or an unsupported
// format takes the place of the number.
std::string Cell(const Values& v, const char* key, double scale, int decimals = 1) {
    if (v.count("error")) return "failed";
    if (v.count("unsupported")) return "unsupported";
    return Fmt(Num(v, key) * scale, decimals);
}
// The counterpart of Cell for figures that go into a ratio: a failed or unsupported run gives NAN,
// which Ratio prints as "n/a".
double Get(const Values& v, const char* key) {
    return v.count("error") || v.count("unsupported") ? NAN : Num(v, key);
}

// The fixed list sets the order, as the map would sort by name. Libraries that reported nothing
// are left out, and so are "brellow-fixed" and "brellow-spin", which are not listed.
std::string Describe(std::map<std::string, std::string>& infos) {
    std::ostringstream s;
    for (const char* lib : {"brellow", "sdlmixer", "openal", "faudio", "faudio-all", "faudio-handover", "read", "none"})
        if (infos.count(lib)) s << "- " << Display(lib) << ": " << infos[lib] << "\n";
    return s.str();
}

struct PlacementRun {
    // `name` keys the results and goes into file names, `arg` is the PLACEMENT argument a child
    // parses, and `title` is the text for headings.
    std::string name, arg, title;
};

// Writes one data file per library and placement plus a script that draws them, then runs gnuplot
// on it. The grid is two by two: each placement fills a row with its curve and its tail, so a
// third placement would not fit the page.
void WritePlot(const std::vector<std::string>& libs, const std::vector<PlacementRun>& placements,
               const std::map<std::string, std::map<std::string, std::vector<double>>>& samples) {
    const std::string script = g_options.work + "/play-latency.gp";
    std::ofstream gp(script);
    gp << "set terminal pngcairo size 1400,1100 font ',11' noenhanced\n"
       << "set output '" << g_options.out << "/play-latency.png'\n"
       << "set multiplot layout 2,2 title 'Play-call latency, one call per ms of a 0.1 s effect (48 kHz stereo sink), "
          "every run of each library'\n"
       << "set logscale x\nset grid\nset xrange [0.05:*]\n"
       << "set xlabel 'time of one play call (microseconds)'\n";
    for (const PlacementRun& place : placements) {
        // "plot " is five characters long, so a size above 5 below means that at least one curve
        // has been added. That decides both the commas and whether there is anything to draw.
        std::string cdf = "plot ", tail = "plot ";
        for (const std::string& lib : libs) {
            const auto byPlace = samples.find(place.name);
            if (byPlace == samples.end()) continue;
            const auto it = byPlace->second.find(lib);
            if (it == byPlace->second.end() || it->second.empty()) continue;
            // A copy, because the caller's samples are const and the curve needs them sorted.
            std::vector<double> v = it->second;
            std::sort(v.begin(), v.end());
            const std::string dat = g_options.work + "/play-" + place.name + "-" + lib + ".dat";
            std::ofstream d(dat);
            // Every sample of the top 2 % (the tail panel), a thinned curve below.
            const size_t n = v.size(), tailFrom = n - n / 50;
            // About 4000 points carry the curve however many samples there are. For 9000 samples
            // the step is 2 and the last 180 are all written; below 8000 the step is 1 and nothing
            // is thinned.
            const size_t step = std::max<size_t>(1, n / 4000);
            // The columns are the time in µs, the fraction up to this sample and the fraction from
            // it on. Of 9000 samples the last gets 9000/9000 and 1/9000: the third column can't
            // reach 0, which the tail's logarithmic axis could not show.
            for (size_t i = 0; i < n; i += (i >= tailFrom ? 1 : step))
                d << v[i] / 1000.0 << " " << double(i + 1) / double(n) << " " << double(n - i) / double(n) << "\n";
            if (cdf.size() > 5) {
                cdf += ", ";
                tail += ", ";
            }
            // A quote inside gnuplot's single-quoted text is written twice.
            std::string title;
            for (const char c : std::string(Display(lib))) title += c == '\'' ? std::string("''") : std::string(1, c);
            cdf += "'" + dat + "' using 1:2 with lines lw 2 title '" + title + "'";
            tail += "'" + dat + "' using 1:3 with lines lw 2 title '" + title + "'";
        }
        // A placement without samples gets no panels, as a plot command with no curves is an error
        // to gnuplot.
        if (cdf.size() <= 5) continue;
        gp << "set title '" << place.title << "'\nunset logscale y\n"
           << "set key bottom right\nset ylabel 'fraction of calls at or below'\nset yrange [0:1]\n" << cdf << "\n";
        gp << "set key top right\nset logscale y\nset ylabel 'fraction of calls above (tail)'\nset yrange [1e-4:1]\n"
           << tail << "\n";
    }
    gp << "unset multiplot\n";
    // The script must be closed, and so written out, before gnuplot reads it. The data files were
    // closed at the end of their own turn of the loop.
    gp.close();
    const std::string command = "gnuplot '" + script + "'";
    // A missing or failing gnuplot costs the picture and a message; the report is still written.
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "gnuplot failed: %s\n", command.c_str());
}

// Reads nanoseconds, one per line, as ChildPlay wrote them. A file that can't be opened gives no
// samples.
std::vector<double> ReadSamples(const std::string& path) {
    std::vector<double> v;
    std::ifstream in(path);
    double x;
    while (in >> x) v.push_back(x);
    return v;
}

std::string MachineLine() {
    std::string model = "unknown processor";
    std::ifstream cpu("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpu, line))
        if (line.rfind("model name", 0) == 0) {
            // Skips the colon and the space behind it, so the text starts at the model's name.
            model = line.substr(line.find(':') + 2);
            break;
        }
    utsname u{};
    uname(&u);
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    char buf[400];
    std::snprintf(buf, sizeof buf, "%s, %ld logical processors, %s %s; load average %.1f at the start",
                  model.c_str(), sysconf(_SC_NPROCESSORS_ONLN), u.sysname, u.release, load[0]);
    return buf;
}

// Idle jiffies per processor from /proc/stat (idle + iowait).
std::map<int, long long> IdleTicks() {
    // These are running totals, so one reading says nothing about the present; ChooseCpus takes
    // two and subtracts.
    std::map<int, long long> idle;
    std::ifstream stat("/proc/stat");
    std::string line;
    while (std::getline(stat, line)) {
        int cpu = -1;
        long long user, nice, system, idleTicks, iowait;
        if (std::sscanf(line.c_str(), "cpu%d %lld %lld %lld %lld %lld", &cpu, &user, &nice, &system, &idleTicks,
                        &iowait) == 6)
            idle[cpu] = idleTicks + iowait;
    }
    return idle;
}

// The two processors this process may use that were idlest over one second (one when
// there is only one): other work on the machine moves the figures less there.
void ChooseCpus() {
    // Starts from this process's own mask, so a run that was confined to some processors stays
    // within them, and pinning to the chosen ones can be expected to work.
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &set)) cpus.push_back(c);
    // If the mask can't be read, CPU 0 stands in, so that ranked[0] below exists.
    if (cpus.empty()) cpus.push_back(0);
    const auto before = IdleTicks();
    SleepNs(1000000000);
    const auto after = IdleTicks();
    std::vector<std::pair<long long, int>> ranked;
    for (int c : cpus) {
        const auto a = after.find(c), b = before.find(c);
        // A processor missing from either reading counts as having had no idle time, which puts it
        // behind the idle ones.
        ranked.push_back({a != after.end() && b != before.end() ? a->second - b->second : 0, c});
    }
    // Most idle time first, and the stable sort keeps the lower number ahead on a tie. Gains of
    // 40, 98, 98 and 70 on CPUs 0 to 3 make CPU 1 the host and CPU 2 the mixer.
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
    g_options.hostCpu = ranked[0].second;
    // With a single processor both roles fall on it, and the "split" placement then measures the
    // same thing as "same".
    g_options.mixerCpu = ranked.size() > 1 ? ranked[1].second : ranked[0].second;
    g_options.cpusChosen = true;
}

// "median (lowest-highest)" of the samples, scaled.
std::string Spread(const std::vector<double>& xs, double scale, int decimals) {
    // For 2000, 1500 and 1800 ns with a scale of 1e-3 and 2 decimals this gives "1.80
    // (1.50–2.00)".
    if (xs.empty()) return std::string("n/a");
    const auto [lo, hi] = std::minmax_element(xs.begin(), xs.end());
    return Fmt(Median(xs) * scale, decimals) + " (" + Fmt(*lo * scale, decimals) + "–" + Fmt(*hi * scale, decimals) +
           ")";
}

using NoteInfo = std::function<void(const std::string&, const Values&)>;
using CheckPlacement = std::function<void(const PlacementRun&, const std::string&, const Values&)>;

// Mixing CPU per rendered frame, in rounds: the report's section, as markdown.
std::string MixingSection(int R, const PlacementRun& mixPlace, const NoteInfo& noteInfo,
                          const CheckPlacement& checkPlacement) {
    // Enough sounds that the difference to the idle window stands well above its noise.
    const std::vector<int> counts = {0, 16, 64, 128};
    // The same list goes to the child as "0,16,64,128" and is used here to look up its keys. The 0
    // has to come first: the rows after it are taken less its figure.
    std::string countList;
    for (int k : counts) countList += (countList.empty() ? "" : ",") + std::to_string(k);
    const std::vector<std::string> mixLibs = {"brellow", "sdlmixer", "openal", "faudio"};
    // Each process lands its copies of the sound in other memory and meets other work on
    // the machine: that moves a run's figure by 10-20 %, far more than a longer window
    // would take away, so there are more rounds of shorter windows.
    const double seconds = g_options.full ? 4 : 2;
    // Nine rounds, or 15 with --full, unless --repeats asks for more: R = 3 still gives 9, R = 20
    // gives 20.
    const int mixRounds = std::max(R, g_options.full ? 15 : 9);
    std::fprintf(stderr, "mix\n");
    // [lib][k]: per round, ns of process CPU per rendered frame (k = 0) or that less the
    // same round's k = 0 figure (k > 0); and frames per second at k = 0. The same for the
    // audio thread's CPU inside the device callback (median pass), where there is one.
    std::map<std::string, std::map<int, std::vector<double>>> perFrame, inCallback;
    // [lib][k]: per round, this library's figure over that library's of the same round.
    std::map<std::string, std::map<int, std::vector<double>>> pairedProcess, pairedCallback;
    std::map<std::string, std::vector<double>> framesPerSecond;
    // A library that fails once is not run again and is shown as failed in both tables, even if
    // earlier rounds gave figures.
    std::map<std::string, std::string> mixErrors;
    bool frameFallback = false;
    for (int round = 0; round < mixRounds; ++round) {
        std::map<std::string, std::map<int, double>> roundProcess, roundCallback;
        for (size_t i = 0; i < mixLibs.size(); ++i) {
            // The starting point moves by one each round, so no library keeps the same neighbours
            // in time or the first place: round 0 begins with brellow, round 1 with sdlmixer,
            // round 2 with openal.
            const std::string& lib = mixLibs[(i + size_t(round)) % mixLibs.size()];
            if (mixErrors.count(lib)) continue;
            // The time limit is the windows plus a minute for opening, loading and settling: four
            // windows of 2 s give 68 s.
            const Values v = RunChild({lib, mixPlace.arg, "mix", g_options.files + "/loop_stereo16.wav", countList,
                                       Fmt(seconds, 1)},
                                      int(seconds * double(counts.size())) + 60);
            noteInfo(lib, v);
            if (v.count("error")) {
                mixErrors[lib] = v.at("error");
                continue;
            }
            checkPlacement(mixPlace, lib, v);
            // NAN until the zero window has been seen, so a list without it would give "n/a" and
            // not figures with the baseline left in.
            double idle = NAN;
            const double idlePass = v.count("pass_median_0") ? Num(v, "pass_median_0") : NAN;
            for (int k : counts) {
                const std::string key = std::to_string(k);
                double frames = Num(v, "frames_" + key);
                const double wall = Num(v, "wall_ns_" + key);
                // Written as a negation so that it also catches NAN, besides the child's -1 and a
                // count of 0.
                if (!(frames > 0)) {
                    // A window of 2 s counts as 2 * 48000 = 96,000 frames. The report then states
                    // that a count was missing.
                    frames = wall * 1e-9 * 48000;  // the sink's nominal rate
                    frameFallback = true;
                }
                // 48,000,000 ns of CPU over 96,000 frames is 500 ns per frame. Dividing by frames
                // and not by time makes windows comparable even when they didn't last equally
                // long.
                const double ns = Num(v, "cpu_ns_" + key) / frames;
                const double pass = v.count("pass_median_" + key) ? Num(v, "pass_median_" + key) : NAN;
                if (k == 0) {
                    idle = ns;
                    roundProcess[lib][0] = ns;
                    roundCallback[lib][0] = pass;
                    framesPerSecond[lib].push_back(frames / (wall * 1e-9));
                } else {
                    // The baseline comes from the same process as the loaded window: 800 ns with
                    // 64 sounds and 500 ns at idle leave 300 ns for the mixing. Noise can push a
                    // small difference below zero.
                    roundProcess[lib][k] = ns - idle;
                    roundCallback[lib][k] = pass - idlePass;
                }
                perFrame[lib][k].push_back(roundProcess[lib][k]);
                // Libraries without a callback figure would add NAN here and spoil the median, so
                // they are left with no entries, which the table shows as "n/a".
                if (!std::isnan(roundCallback[lib][k])) inCallback[lib][k].push_back(roundCallback[lib][k]);
            }
        }
        // If this library failed in the round there is nothing to divide, so no pairs are
        // recorded. The round maps start empty each time, so an old figure can't slip in.
        if (!roundProcess.count("brellow")) continue;
        for (const std::string& lib : mixLibs) {
            if (lib == "brellow" || !roundProcess.count(lib)) continue;
            for (int k : counts) {
                // Both sides come from the same round: 300 ns here against 240 ns for the peer is
                // recorded as 1.25.
                pairedProcess[lib][k].push_back(roundProcess["brellow"][k] / roundProcess[lib][k]);
                if (roundCallback.count(lib) && !std::isnan(roundCallback[lib][k]))
                    pairedCallback[lib][k].push_back(roundCallback["brellow"][k] / roundCallback[lib][k]);
            }
        }
    }
    // The map is taken by non-const reference since by[lib][k] adds an empty list for a
    // combination that never ran, which then reads as NAN.
    auto mixMedian = [&](std::map<std::string, std::map<int, std::vector<double>>>& by, const std::string& lib,
                         int k) {
        const auto& xs = by[lib][k];
        return xs.empty() ? NAN : Median(xs);
    };
    // "median (lowest-highest)" of the per-round ratios, "n/a" when there are none.
    auto ratioSpread = [&](std::map<std::string, std::map<int, std::vector<double>>>& by, const std::string& lib,
                           int k) {
        const auto& xs = by[lib][k];
        if (xs.empty()) return std::string("n/a");
        const auto [lo, hi] = std::minmax_element(xs.begin(), xs.end());
        return Fmt(Median(xs), 2) + " (" + Fmt(*lo, 2) + "–" + Fmt(*hi, 2) + ")";
    };
    std::ostringstream mixTable;
    mixTable << "| sounds playing | this library | SDL_mixer | OpenAL Soft | FAudio directly (floor) | ÷ SDL_mixer "
                "| ÷ OpenAL Soft | ÷ FAudio | ÷ FAudio, per round |\n|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
    for (int k : counts) {
        mixTable << "| " << (k == 0 ? "0 (idle baseline)" : std::to_string(k) + " (less the baseline)");
        for (const std::string& lib : mixLibs)
            mixTable << " | " << (mixErrors.count(lib) ? "failed" : Spread(perFrame[lib][k], 1, 2));
        // These three divide one median by another, while the last column is the median of the
        // rounds' own ratios. The two need not agree, because the medians may come from different
        // rounds.
        mixTable << " | " << Ratio(mixMedian(perFrame, "brellow", k), mixMedian(perFrame, "sdlmixer", k)) << " | "
                 << Ratio(mixMedian(perFrame, "brellow", k), mixMedian(perFrame, "openal", k)) << " | "
                 << Ratio(mixMedian(perFrame, "brellow", k), mixMedian(perFrame, "faudio", k)) << " | "
                 << ratioSpread(pairedProcess, "faudio", k) << " |\n";
    }
    // OpenAL Soft is left out here, as it has no figure from inside SDL's callback.
    const std::vector<std::string> callbackLibs = {"brellow", "sdlmixer", "faudio"};
    std::ostringstream callbackTable;
    callbackTable << "| sounds playing | this library | SDL_mixer | FAudio directly (floor) | ÷ SDL_mixer | ÷ FAudio "
                     "| ÷ SDL_mixer, per round | ÷ FAudio, per round |\n|---:|---:|---:|---:|---:|---:|---:|---:|\n";
    for (int k : counts) {
        callbackTable << "| " << (k == 0 ? "0 (idle baseline)" : std::to_string(k) + " (less the baseline)");
        for (const std::string& lib : callbackLibs)
            callbackTable << " | " << (mixErrors.count(lib) ? "failed" : Spread(inCallback[lib][k], 1, 2));
        callbackTable << " | " << Ratio(mixMedian(inCallback, "brellow", k), mixMedian(inCallback, "sdlmixer", k))
                      << " | " << Ratio(mixMedian(inCallback, "brellow", k), mixMedian(inCallback, "faudio", k))
                      << " | " << ratioSpread(pairedCallback, "sdlmixer", k) << " | "
                      << ratioSpread(pairedCallback, "faudio", k) << " |\n";
    }
    std::ostringstream rates;
    // The rates show whether the sinks ran at the 48,000 frames per second they should have; a
    // fallback count gives exactly that number by construction.
    for (const std::string& lib : mixLibs)
        if (!framesPerSecond[lib].empty())
            rates << (rates.tellp() > 0 ? ", " : "") << Display(lib) << " " << Fmt(Median(framesPerSecond[lib]), 0);
    // Libraries that failed are named here with their error, as the tables just say "failed".
    for (const auto& [lib, error] : mixErrors) rates << "; " << Display(lib) << " failed: " << error;

    std::ostringstream md;
    md << "## 4. Mixing CPU per rendered frame\n\nNanoseconds of CPU per output frame the library rendered, "
          "over windows of " << Fmt(seconds, 0) << " s, in " << mixRounds << " rounds (each round runs every "
          "library once, in an order that turns by one each round), every thread on CPU " << g_options.hostCpu
       << ". Each run measures a window with nothing playing (the idle baseline: the output's own cost) and then "
          "windows with N looped 1 s 16-bit stereo sounds, and reports those less its own baseline, so the rows "
          "N > 0 are the cost of mixing the sounds alone. Frames are counted at the output: bytes handed to SDL's "
          "device callback (this library, SDL_mixer, FAudio), the device clock (OpenAL Soft)"
       << (frameFallback ? "; where a count was missing, the nominal 48,000 frames per second" : "")
       << ". Frames rendered per second at idle: " << rates.str()
       << ". Each of the N is its own loaded copy of the file, as N distinct sounds would be (this library holds "
          "one file per slot; in trial runs one buffer shared by all 64 stayed in the processor's cache and made "
          "a peer 20-30 % cheaper than with copies). Figures are the median over rounds with the lowest and "
          "highest round in brackets; the last column is the median (lowest–highest) of each round's own ratio, "
          "this library's run over FAudio's in the same round, which leaves out what moved both.\n\n"
       << "Process CPU (every thread, the output's own thread loop and sleeps included):\n\n"
       << mixTable.str()
       << "\nThe audio thread's CPU inside SDL's device callback, per frame, the median callback of each window "
          "(read with the thread's CPU clock around every callback: all of a library's mixing runs there, and "
          "time the thread spent preempted or in another process's way is not in it). OpenAL Soft mixes outside "
          "SDL and has no such figure:\n\n"
       << callbackTable.str();
    return md.str();
}

// The storm's libraries: a name for the report, the library, the file it fires.
struct StormRun {
    // `key` indexes the results and can differ from `lib`: "brellow-resampled" runs the library
    // "brellow" on another file, and under the library's name the two would overwrite each other.
    std::string key, lib, file;
};

std::string StormDisplay(const StormRun& r) {
    if (r.key == "brellow-resampled") return "this library, 44.1 kHz file: a fresh voice per shot";
    return Display(r.lib);
}

// The one-shot storm, in rounds (each round runs every library once, in an order that
// turns by one each round), in each placement: the report's section, as markdown.
std::string StormSection(const std::vector<PlacementRun>& placements, const NoteInfo& noteInfo,
                         const CheckPlacement& checkPlacement) {
    const Options& o = g_options;
    const int rounds = std::max(o.repeats, 3);
    // The second driver's run is shorter: the same rounds, fewer shots and libraries.
    const bool second = o.driver != "dummy";
    // The first setting that applies wins: an explicit --storm-shots, then --full, then the
    // shorter run of a second driver. Without any of them it is 4000.
    const long count = o.stormShots > 0 ? o.stormShots : o.full ? 12000 : second ? 2000 : 4000;
    // 0.1 s at the output's rate: every library reuses its voices (batches of 50 periods,
    // so the sound lasts two batches). The 44.1 kHz row is what a resampled effect costs
    // where the platform's voices keep resampler state: a fresh voice each shot.
    const std::string fx48 = o.files + "/fx_mono16_48k.wav", fx44 = o.files + "/fx_mono16.wav";
    std::vector<StormRun> runs = {{"brellow", "brellow", fx48},
                                  {"brellow-resampled", "brellow", fx44},
                                  {"sdlmixer", "sdlmixer", fx48},
                                  {"openal", "openal", fx48},
                                  {"faudio", "faudio", fx48},
                                  {"faudio-all", "faudio-all", fx48},
                                  {"faudio-handover", "faudio-handover", fx48},
                                  {"none", "none", fx48}};
    if (second)
        runs.erase(std::remove_if(runs.begin(), runs.end(),
                                  [](const StormRun& r) { return r.key == "faudio" || r.key == "none"; }),
                   runs.end());
    // The peers the goals name, for the per-round table.
    const std::vector<std::string> against = {"sdlmixer", "openal", "faudio-all", "faudio"};
    std::fprintf(stderr, "storm\n");
    // [placement][key]: one Values per round (empty Values: failed or not run)
    std::map<std::string, std::map<std::string, std::vector<Values>>> byRound;
    std::map<std::string, std::map<std::string, std::string>> errors;
    for (const PlacementRun& place : placements) {
        for (int round = 0; round < rounds; ++round) {
            for (size_t i = 0; i < runs.size(); ++i) {
                const StormRun& r = runs[(i + size_t(round)) % runs.size()];
                auto& slot = byRound[place.name][r.key];
                // Sized before the check for errors, so each run has one place per round and a
                // failed round stays an empty Values in its place. Round k of one library can then
                // be compared with round k of another.
                slot.resize(size_t(rounds));
                // Failures are kept per placement: a library that failed on one CPU is still tried
                // in the split placement.
                if (errors[place.name].count(r.key)) continue;
                std::fprintf(stderr, "storm %s %s round %d\n", place.name.c_str(), r.key.c_str(), round + 1);
                // Twice the shots' time: every batch that fires has a batch that does not.
                Values v = RunChild({r.lib, place.arg, "storm", r.file, std::to_string(count), "1000", "50"},
                                    int(2 * count / 1000) + 120);
                noteInfo(r.lib, v);
                if (v.count("error")) {
                    errors[place.name][r.key] = v.at("error");
                    continue;
                }
                checkPlacement(place, r.lib, v);
                slot[size_t(round)] = v;
            }
        }
    }
    // Per key, the rounds' figures of `key` (rounds that ran).
    auto figures = [&](const std::string& place, const std::string& runKey, const char* key) {
        // The figures come out in round order with failed rounds left out, so two of these lists
        // must not be paired by index; roundRatios goes back to the rounds for that.
        std::vector<double> xs;
        for (const Values& v : byRound[place][runKey])
            if (!v.empty()) xs.push_back(Num(v, key));
        return xs;
    };
    // Each round's own ratio, this library over `peer`, of `key`.
    auto roundRatios = [&](const std::string& place, const std::string& mine, const std::string& peer,
                           const char* key) {
        std::vector<double> xs;
        const auto& a = byRound[place][mine];
        const auto& b = byRound[place][peer];
        // A round counts when both libraries ran in it and the peer's figure is above zero. The
        // figures are differences, so a very cheap peer can come out at or below zero.
        for (size_t k = 0; k < a.size() && k < b.size(); ++k)
            if (!a[k].empty() && !b[k].empty() && Num(b[k], key) > 0) xs.push_back(Num(a[k], key) / Num(b[k], key));
        return xs;
    };
    auto ratioSpread = [](const std::vector<double>& xs) {
        if (xs.empty()) return std::string("n/a");
        const auto [lo, hi] = std::minmax_element(xs.begin(), xs.end());
        return Fmt(Median(xs), 2) + " (" + Fmt(*lo, 2) + "–" + Fmt(*hi, 2) + ")";
    };
    // "median ± median of the rounds' 2 SE" in µs.
    auto withError = [&](const std::string& place, const std::string& runKey, const char* key,
                         const std::string& seKey) {
        // Two standard errors are roughly a 95 % band. Medians of 5200 ns and of 100 ns for the
        // error print as "5.20 ± 0.20".
        const std::vector<double> xs = figures(place, runKey, key), se = figures(place, runKey, seKey.c_str());
        if (xs.empty()) return std::string("n/a");
        return Fmt(Median(xs) / 1000.0, 2) + " ± " + Fmt(2 * Median(se) / 1000.0, 2);
    };
    std::ostringstream table;
    table << "| placement | library | shots per run | dropped | voices, peak | voices after | playing, peak | RSS "
             "growth MB | host CPU per shot in the call µs | the same over whole batches µs | whole process per "
             "shot µs | process CPU % | this ÷ it, host CPU, per round | this ÷ it, whole process, per round |\n"
             "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
    for (const PlacementRun& place : placements) {
        for (const StormRun& r : runs) {
            table << "| " << place.name << " | " << StormDisplay(r) << " | ";
            if (errors[place.name].count(r.key)) {
                table << "failed: " << errors[place.name][r.key] << " | | | | | | | | | | | |\n";
                continue;
            }
            auto median = [&](const char* key) {
                const std::vector<double> xs = figures(place.name, r.key, key);
                return xs.empty() ? NAN : Median(xs);
            };
            const double playing = median("peak_playing");
            // The ratio columns are left blank for this library's own two rows, which would
            // compare it with itself, and for the row without a library, whose figures should be
            // near zero.
            const bool mine = r.lib == "brellow" || r.key == "none";
            // The memory column is kilobytes after the storm less those before it, over 1024. The
            // CPU share is every thread's time over the wall time, so 100 means one whole
            // processor and several busy threads can exceed it.
            table << Thousands(long(median("shots"))) << " | " << Fmt(median("dropped"), 0) << " | "
                  << Fmt(median("peak_voices"), 0) << " | " << Fmt(median("voices_after"), 0) << " | "
                  << (playing < 0 ? std::string("n/a") : Fmt(playing, 0)) << " | "
                  << Fmt((median("rss_end_kb") - median("rss_before_kb")) / 1024.0, 1) << " | "
                  << withError(place.name, r.key, "host_ns_per_shot", "host_ns_per_shot_se") << " | "
                  << withError(place.name, r.key, "batch_ns_per_shot", "batch_ns_per_shot_se") << " | "
                  << withError(place.name, r.key, "process_ns_per_shot", "process_ns_per_shot_se") << " | "
                  << Fmt(100.0 * median("process_cpu_ns") / median("wall_ns"), 1) << " | "
                  << (mine ? "" : ratioSpread(roundRatios(place.name, "brellow", r.key, "host_ns_per_shot")))
                  << " | "
                  << (mine ? "" : ratioSpread(roundRatios(place.name, "brellow", r.key, "process_ns_per_shot")))
                  << " |\n";
        }
    }
    // Every round on its own: the goals hold in every round or they do not hold.
    std::ostringstream perRound;
    perRound << "| placement | round | this library, whole process µs";
    // The heading, the rule below it and the rows all apply the same test for which peers were
    // run, so the columns stay in line when a second driver leaves some out.
    for (const std::string& peer : against)
        if (std::any_of(runs.begin(), runs.end(), [&](const StormRun& r) { return r.key == peer; }))
            perRound << " | ÷ " << Display(peer);
    perRound << " | 44.1 kHz, whole process µs |\n|---|---:|---:";
    for (const std::string& peer : against)
        if (std::any_of(runs.begin(), runs.end(), [&](const StormRun& r) { return r.key == peer; }))
            perRound << "|---:";
    perRound << "|---:|\n";
    for (const PlacementRun& place : placements) {
        for (int round = 0; round < rounds; ++round) {
            const auto& mineRounds = byRound[place.name]["brellow"];
            // Null when this library has no result for the round. The row is still printed, with
            // "n/a", so a missing round can be seen.
            const Values* mine = size_t(round) < mineRounds.size() && !mineRounds[size_t(round)].empty()
                                     ? &mineRounds[size_t(round)]
                                     : nullptr;
            const double me = mine ? Num(*mine, "process_ns_per_shot") : NAN;
            perRound << "| " << place.name << " | " << round + 1 << " | "
                     << (mine ? Fmt(me / 1000.0, 2) + " ± " + Fmt(2 * Num(*mine, "process_ns_per_shot_se") / 1000.0, 2)
                              : std::string("n/a"));
            for (const std::string& peer : against) {
                if (!std::any_of(runs.begin(), runs.end(), [&](const StormRun& r) { return r.key == peer; }))
                    continue;
                const auto& theirs = byRound[place.name][peer];
                const bool ran = size_t(round) < theirs.size() && !theirs[size_t(round)].empty();
                // If this library's own figure is missing, `me` is NAN and Ratio turns the cell
                // into "n/a" too.
                perRound << " | " << (ran ? Ratio(me, Num(theirs[size_t(round)], "process_ns_per_shot")) : "n/a");
            }
            const auto& resampled = byRound[place.name]["brellow-resampled"];
            const bool ran = size_t(round) < resampled.size() && !resampled[size_t(round)].empty();
            perRound << " | " << (ran ? Fmt(Num(resampled[size_t(round)], "process_ns_per_shot") / 1000.0, 2) : "n/a")
                     << " |\n";
        }
    }
    std::ostringstream md;
    md << "## 3. Sustained one-shot storm\n\n"
       << rounds << " rounds per placement; each round runs every library once, in an order that turns by one "
          "each round. Each run fires " << Thousands(count)
       << " overlapping one-shots of a 0.1 s 16-bit mono effect at 1 kHz, at the output's rate (48 kHz) so that "
          "every library reuses its voices, with random volume and pan and pitch 0; the row \"44.1 kHz file\" fires "
          "the same effect at 44.1 kHz, which this library plays on a fresh voice each time (a reused FAudio voice "
          "keeps its resampler's state and would play it differently), made and destroyed on its own thread. "
          "Voices: platform source voices for this library and FAudio (counted at FAudio's create/destroy "
          "functions), mixing channels for SDL_mixer, pooled sources for OpenAL Soft.\n\n"
          "CPU per shot is measured in the same process: batches of 50 periods that fire a shot per period "
          "alternate with batches of 50 periods that run the same loop without firing. \"In the call\" is the "
          "firing thread's CPU clock read around each call, less the same readings around nothing in the batches "
          "that do not fire; \"over whole batches\" is the difference of that thread's CPU time over the two kinds "
          "of batch. \"Whole process\" is the same difference of every thread's CPU time (the first field of each "
          "`/proc/self/task/*/schedstat`, summed at each batch's start and end): the calling thread, the audio "
          "thread applying and ending the shots, and any thread of the library's own. A sound lasts two batches, "
          "so it is mixed as long in the batch that does not fire as in the two that do (mixing cancels) and its "
          "buffer end falls in the next batch that fires; a shot fired in the last few milliseconds of a batch is "
          "applied in the next pass, which may fall in the batch that does not fire (about a tenth of the audio "
          "thread's work per shot counted against it). The first pair of each run is left out of the whole-process "
          "figure. Each figure is the median over the rounds, ± the median of the rounds' twice standard error of "
          "the mean over the pairs of batches. The ratio columns are the median (lowest–highest) of each round's "
          "own ratio. The row without a library checks the method: it should net to about 0. Process CPU % is "
          "every thread over the whole run.\n\n"
       << table.str() << "\nEach round's whole-process figure, this library over each peer in the same round:\n\n"
       << perRound.str();
    return md.str();
}

// Idle process CPU before and after a storm, each library in its own process, the order
// turning each round; the figures are medians over the rounds. Markdown under `heading`.
std::string IdleSection(const std::string& heading) {
    const Options& o = g_options;
    const std::vector<std::string> libs = {"brellow", "sdlmixer", "openal", "faudio"};
    const std::string file = o.files + "/fx_mono16_48k.wav";
    // Every thread shares the host CPU here, so the idle figures don't depend on a choice between
    // two processors.
    const std::string place = "same:" + std::to_string(o.hostCpu);
    // The second driver's run keeps to two rounds: the whole report stays under half an hour.
    const int rounds = o.driver != "dummy" && !o.idleOnly ? 2 : std::max(o.repeats, 2);
    const double seconds = o.full ? 5 : 3, wait = 12;
    // These names must match the ones ChildIdle gives its windows, because the keys are put
    // together from them: "idle_" and "after_storm".
    const char* windows[] = {"before", "after_storm", "later"};
    std::map<std::string, std::map<std::string, std::vector<double>>> share, voices;
    std::map<std::string, std::string> errors;
    for (int round = 0; round < rounds; ++round) {
        for (size_t i = 0; i < libs.size(); ++i) {
            const std::string& lib = libs[(i + size_t(round)) % libs.size()];
            if (errors.count(lib)) continue;
            std::fprintf(stderr, "idle %s round %d\n", lib.c_str(), round + 1);
            // 1000 shots, three windows and one wait. With 3 s windows that is 3 * 3 + 12 s of
            // sleeping, and the limit adds a minute: 81 s.
            const Values v = RunChild({lib, place, "idle", file, "1000", Fmt(seconds, 1), Fmt(wait, 1)},
                                      int(3 * seconds + wait) + 60);
            if (v.count("error")) {
                // The error is shown in the library's row, and its figures from earlier rounds are
                // not used.
                errors[lib] = v.at("error");
                continue;
            }
            for (const char* w : windows) {
                share[lib][w].push_back(Num(v, std::string("idle_") + w));
                voices[lib][w].push_back(Num(v, std::string("voices_") + w));
            }
        }
    }
    std::ostringstream md;
    md << heading << "\n\n" << rounds << " rounds, every thread on CPU " << o.hostCpu
       << ", the order turning each round. Process CPU in % of one core over " << Fmt(seconds, 0)
       << " s with nothing playing: before any sound; from 1 s after a storm of 1,000 overlapping one-shots "
          "(0.1 s, 48 kHz mono) was fired; and "
       << Fmt(wait, 0) << " s later. Median over the rounds (lowest-highest); voices: what the library held.\n\n"
       << "| library | before | voices | after the storm | voices | " << Fmt(wait, 0) << " s later | voices |\n"
       << "|---|---:|---:|---:|---:|---:|---:|\n";
    for (const std::string& lib : libs) {
        if (errors.count(lib)) {
            md << "| " << Display(lib) << " | " << errors[lib] << " | | | | | |\n";
            continue;
        }
        md << "| " << Display(lib);
        for (const char* w : windows) {
            // Sorted so that the two ends are the lowest and highest round. The list can't be
            // empty: there are at least two rounds, and a library that failed in one took the
            // branch above.
            std::vector<double> xs = share[lib][w];
            std::sort(xs.begin(), xs.end());
            md << " | " << Fmt(100 * Median(xs), 2) << " (" << Fmt(100 * xs.front(), 2) << "-" << Fmt(100 * xs.back(), 2)
               << ") | " << Fmt(Median(voices[lib][w]), 0);
        }
        md << " |\n";
    }
    return md.str();
}

std::vector<PlacementRun> Placements() {
    // Reads the chosen CPUs, so it has to be called after they are set. With host 2 and mixer 5
    // the arguments are "same:2" and "split:2:5". Parent passes the first entry to the mixing
    // section, so the order matters.
    const Options& o = g_options;
    return {
        {"same", "same:" + std::to_string(o.hostCpu),
         "calling thread and mixer thread on one CPU (" + std::to_string(o.hostCpu) + ")"},
        {"split", "split:" + std::to_string(o.hostCpu) + ":" + std::to_string(o.mixerCpu),
         "calling thread on CPU " + std::to_string(o.hostCpu) + ", mixer thread on CPU " +
             std::to_string(o.mixerCpu)},
    };
}

// The play-call section: every library in rounds in each placement, with its tables (and
// the latency plot when `plot`).
std::string PlaySection(const std::string& heading, const std::vector<PlacementRun>& placements,
                        const NoteInfo& noteInfo, const CheckPlacement& checkPlacement, bool plot) {
    const Options& o = g_options;
    const int R = o.repeats;
    const std::string fx = o.files + "/fx_mono16.wav";
    // Rounds, each library once per round, the order turning.
    const std::vector<std::string> playLibs = {"brellow", "brellow-fixed", "sdlmixer", "openal", "faudio",
                                               "faudio-all", "faudio-handover", "brellow-spin"};
    const int playCount = o.full ? 10000 : 3000;
    std::fprintf(stderr, "play\n");
    struct PlayRuns {
        // One entry per round that ran, added to all four lists together, so an index means the
        // same round in each of them.
        std::vector<double> median, p99, p999, dropped;
        std::string error;
    };
    std::map<std::string, std::map<std::string, PlayRuns>> play;  // placement, library
    std::map<std::string, std::map<std::string, std::vector<double>>> samples;
    double timerNs = NAN;
    for (const PlacementRun& place : placements) {
        for (int round = 0; round < R; ++round) {
            for (size_t i = 0; i < playLibs.size(); ++i) {
                const std::string& lib = playLibs[(i + size_t(round)) % playLibs.size()];
                PlayRuns& runs = play[place.name][lib];
                // After a failure the library is left out of the placement's remaining rounds. Its
                // list is then a run of rounds from the first, without gaps, and perRound below
                // relies on that.
                if (!runs.error.empty()) continue;
                // The round is part of the name, so no run overwrites another's samples.
                const std::string dat = o.work + "/play-" + place.name + "-" + lib + "-" + std::to_string(round) +
                                        ".samples";
                // The interval is 1000 µs. 3000 calls and the 200 for warming take about 3.2 s,
                // and 10.2 s with --full, well inside the limit of 120 s.
                Values v = RunChild({lib, place.arg, "play", fx, std::to_string(playCount), "1000", dat}, 120);
                noteInfo(lib, v);
                if (v.count("error")) {
                    runs.error = v["error"];
                    continue;
                }
                checkPlacement(place, lib, v);
                runs.median.push_back(Num(v, "median_ns"));
                runs.p99.push_back(Num(v, "p99_ns"));
                runs.p999.push_back(Num(v, "p999_ns"));
                runs.dropped.push_back(Num(v, "dropped"));
                // The first run that reports it stands for all, as the figure is just quoted in
                // the text.
                if (std::isnan(timerNs)) timerNs = Num(v, "timer_ns");
                std::vector<double> s = ReadSamples(dat);
                // The plot pools the samples of every round, while the table takes each run's own
                // percentiles and then their median, so the two can differ a little.
                auto& all = samples[place.name][lib];
                all.insert(all.end(), s.begin(), s.end());
            }
        }
    }
    // "median (lowest-highest run)" in µs.
    auto spread = [](const std::vector<double>& xs, double scale, int decimals) {
        // Without a successful run there is no lowest or highest to take, so the cell is "n/a".
        if (xs.empty()) return std::string("n/a");
        const auto [lo, hi] = std::minmax_element(xs.begin(), xs.end());
        return Fmt(Median(xs) * scale, decimals) + " (" + Fmt(*lo * scale, decimals) + "–" +
               Fmt(*hi * scale, decimals) + ")";
    };
    // Read with at(), which throws for a missing key: a library added to playLibs needs an entry
    // here too.
    const std::map<std::string, std::string> calls = {
        {"brellow", "`SoundEffectPlayVolPtchPan`"},
        {"brellow-fixed", "`SoundEffectPlayVolPtchPan(0, 0.8, 0.3, -0.5)`: a reused voice holds them"},
        {"sdlmixer", "`Mix_PlayChannel` + `Mix_Volume` + `Mix_SetPanning`"},
        {"openal", "find a stopped pooled source, `AL_BUFFER`, gain, pitch, position, `alSourcePlay`"},
        {"faudio", "find an idle voice (`GetState` round the pool), `Start`, `SubmitSourceBuffer`"},
        {"faudio-all", "find an idle voice, volume, ratio, matrix, `Start`, `SubmitSourceBuffer`"},
        {"faudio-handover", "take an idle voice, queue one command; the audio thread makes the five calls at its "
                            "next pass start"},
        {"brellow-spin", "a 1 µs spin timed as a call is, each `SoundEffectPlayVolPtchPan` untimed after it"},
    };
    std::ostringstream playTables;
    for (const PlacementRun& place : placements) {
        auto& byLib = play[place.name];
        // NAN if this library never ran in the placement, which makes its ratios "n/a" without
        // stopping the table.
        const double myMedian = byLib["brellow"].median.empty() ? NAN : Median(byLib["brellow"].median);
        const double myP99 = byLib["brellow"].p99.empty() ? NAN : Median(byLib["brellow"].p99);
        playTables << "### " << place.title << "\n\n"
                   << "| library | call | median µs | p99 µs | p99.9 µs | dropped | this ÷ it, median | this ÷ it, p99 "
                      "| this ÷ it, median, per round | this ÷ it, p99, per round |\n"
                      "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|\n";
        for (const std::string& lib : playLibs) {
            const PlayRuns& r = byLib[lib];
            playTables << "| " << Display(lib) << " | " << calls.at(lib) << " | ";
            if (!r.error.empty() || r.median.empty()) {
                playTables << "failed: " << r.error << " | | | | | | | |\n";
                continue;
            }
            const bool mine = lib == "brellow" || lib == "brellow-fixed";
            // Each round's own ratio: both ran minutes apart at most, so a slow phase of
            // the machine moves both sides of it.
            auto perRound = [&](const std::vector<double>& ours, const std::vector<double>& theirs) {
                // Unequal lengths mean that one of the two failed part-way, and the cell stays
                // blank. With equal lengths entry k is round k on both sides, so 1.2 µs against
                // 1.6 µs in one round gives 0.75.
                if (mine || ours.size() != theirs.size()) return std::string();
                std::vector<double> ratios;
                for (size_t k = 0; k < ours.size(); ++k) ratios.push_back(ours[k] / theirs[k]);
                return spread(ratios, 1, 2);
            };
            const PlayRuns& me = byLib["brellow"];
            playTables << spread(r.median, 1e-3, 2) << " | " << spread(r.p99, 1e-3, 2) << " | "
                       << spread(r.p999, 1e-3, 2) << " | " << Fmt(Median(r.dropped), 0) << " | "
                       << (mine ? "" : Ratio(myMedian, Median(r.median))) << " | "
                       << (mine ? "" : Ratio(myP99, Median(r.p99))) << " | " << perRound(me.median, r.median)
                       << " | " << perRound(me.p99, r.p99) << " |\n";
        }
        playTables << "\n";
    }
    if (plot) WritePlot(playLibs, placements, samples);
    std::ostringstream md;
    md << heading << "\n\n" << R << " rounds per placement; each round runs every library once, in an "
       << "order that turns by one each round. " << Thousands(playCount)
       << " calls per run, one per millisecond, of a 0.1 s 16-bit mono effect with the same random volume, pitch and "
          "pan sequence for every library (SDL_mixer has no pitch). 200 untimed calls warm each run first. Each call "
          "is timed alone with `CLOCK_MONOTONIC` (about "
       << Fmt(timerNs, 0)
       << " ns per reading pair, not subtracted). Each figure is the median over runs of each run's percentile, "
          "with the lowest and highest run in brackets; the ratios \"per round\" are the median (lowest–highest) of "
          "each round's own ratio, which a slow or fast phase of the machine moves less than the figures. The "
          "FAudio rows are floors: everything a play must do "
          "(find an idle voice of a pool, creating one when none is idle, and the voice calls) happens inside the "
          "timed call. The last row times a 1 µs spin in place of the call, with this library's play untimed after "
          "it: what the machine and the audio thread's work add to any section that long, below which no "
          "library's p99 or p99.9 can go here.\n\n"
       << playTables.str() << (plot ? "![play-call latency](play-latency.png)\n\n" : "");
    return md.str();
}

int Parent() {
    const Options& o = g_options;
    const int R = o.repeats;
    std::map<std::string, std::string> infos;
    std::ostringstream md;
    // The first description of each library is kept, as the later runs open it with the same
    // settings.
    auto noteInfo = [&](const std::string& lib, const Values& v) {
        if (v.count("info") && !infos.count(lib)) infos[lib] = v.at("info");
    };

    // ---- 1. load
    struct LoadFile {
        const char* name;
        const char* what;
        // Timed loads per process. The large file gets far fewer, since each of its loads moves
        // about 10 MB.
        int reps;
    };
    const LoadFile loadFiles[] = {
        {"fx_mono16.wav", "16-bit mono, 0.1 s", 300},
        {"fx_stereo16.wav", "16-bit stereo, 0.25 s", 300},
        {"fx_mono_float.wav", "float mono, 0.1 s", 300},
        {"fx_mono_adpcm.wav", "MS-ADPCM mono, 0.1 s", 300},
        {"music_stereo16.wav", "16-bit stereo, 10 MB (59 s)", o.full ? 40 : 12},
    };
    const std::vector<std::string> loadLibs = {"brellow", "sdlmixer", "openal", "read"};
    std::fprintf(stderr, "load\n");
    std::ostringstream loadTable;
    loadTable << "| file | this library | SDL_mixer `Mix_LoadWAV` | OpenAL Soft read + `alBufferData` | one `read()` (limit) "
                 "| ÷ SDL_mixer | ÷ OpenAL Soft | ÷ limit |\n|---|---:|---:|---:|---:|---:|---:|---:|\n";
    for (const LoadFile& f : loadFiles) {
        std::map<std::string, Values> r;
        for (const std::string& lib : loadLibs) {
            // Each figure is the median over R processes of the median inside each one, which
            // keeps one unlucky process from deciding it.
            r[lib] = Repeat({lib, "load", o.files + "/" + f.name, std::to_string(f.reps)}, 300, R);
            noteInfo(lib, r[lib]);
        }
        // This library's figure is the numerator of all three ratios in the row, so below 1 means
        // it loads faster; if it failed, all three are "n/a".
        const double me = Get(r["brellow"], "median_ns");
        loadTable << "| " << f.what << " | " << Cell(r["brellow"], "median_ns", 1e-3) << " | "
                  << Cell(r["sdlmixer"], "median_ns", 1e-3) << " | " << Cell(r["openal"], "median_ns", 1e-3) << " | "
                  << Cell(r["read"], "median_ns", 1e-3) << " | " << Ratio(me, Get(r["sdlmixer"], "median_ns"))
                  << " | " << Ratio(me, Get(r["openal"], "median_ns")) << " | "
                  << Ratio(me, Get(r["read"], "median_ns")) << " |\n";
    }

    // ---- thread placements
    const std::vector<PlacementRun> placements = Placements();
    // Whether every run of a placement found the library's threads where they were put.
    std::map<std::string, std::string> placementCheck;
    auto checkPlacement = [&](const PlacementRun& place, const std::string& lib, const Values& v) {
        // Runs that weren't pinned print no thread counts and give NAN, so they are passed over.
        // Finding no other thread at all counts as a misplacement, as nothing was then shown to be
        // on the mixer CPU.
        const double others = Get(v, "threads_other"), onMixer = Get(v, "threads_on_mixer_cpu");
        if (std::isnan(others) || lib == "none") return;  // that one starts no thread
        if (others < 1 || onMixer != others)
            placementCheck[place.name] += " " + std::string(Display(lib)) + ": " + Fmt(onMixer, 0) + " of " +
                                          Fmt(others, 0) + " threads on the mixer CPU;";
    };

    // ---- 2. play-call cost
    const std::string playSection = PlaySection("## 2. Play-call cost", placements, noteInfo, checkPlacement, true);

    // ---- 3. storm, in rounds, in each placement
    const std::string stormSection = StormSection(placements, noteInfo, checkPlacement);

    // ---- idle process CPU before and after a storm
    const std::string idleSection = IdleSection("## 5. Idle process CPU, before and after a storm");

    // ---- 4. mixing CPU per rendered frame, in rounds
    const std::string mixing = MixingSection(R, placements[0], noteInfo, checkPlacement);

    // ---- the report
    std::ostringstream checks;
    // Has to come after the sections, which fill placementCheck through the callback; earlier,
    // every placement would look as intended.
    for (const PlacementRun& place : placements)
        checks << "- " << place.title << ": "
               << (placementCheck[place.name].empty()
                       ? std::string("every thread the library started was found on the mixer CPU alone, in every "
                                     "run")
                       : "NOT as intended:" + placementCheck[place.name])
               << "\n";
    const double minutes = double(NowNs() - g_startNs) / 60e9;
    md << "# This library against the libraries a host would pick instead\n\n"
       << "Generated by `scripts/bench.sh` (program `bench/peers`)" << (o.full ? " with `--full`" : "")
       << " in " << Fmt(minutes, 1) << " minutes. Machine: " << MachineLine()
       << ". Each run is a process of its own. Figures are the median over runs, with the lowest and highest run "
          "in brackets where there are several.\n\n"
       << "## Sinks and set-up\n\nEvery library renders 48 kHz stereo float32 into a sink that discards it, in real "
          "time:\n\n"
       << Describe(infos) << "\n"
       << "Environment of every run: `SDL_AUDIODRIVER=dummy SDL_AUDIO_FREQUENCY=48000 SDL_AUDIO_CHANNELS=2` (this "
          "library and FAudio open SDL's default device with those; SDL_mixer asks for the same format itself), "
          "`ALSOFT_DRIVERS=null` and `ALSOFT_CONF` pointing at a file holding `drivers = null`, `frequency = 48000`, "
          "`channels = stereo`, `sample-type = float32`, `period_size = 480`, `hrtf = false`, `sources = 512`, "
          "`output-limiter = false` (its default limiter about doubles its idle cost, and no other library here "
          "limits) (`XDG_CONFIG_HOME` points at an empty folder so no user file is read). OpenAL Soft keeps its "
          "default resampler. The files are 44.1 kHz, so every library resamples to 48 kHz: SDL_mixer once at "
          "load, the others while mixing.\n\n"
       << "Thread placement: the play, storm and mixing runs pin threads with `sched_setaffinity`, to CPUs "
       << o.hostCpu << " and " << o.mixerCpu
       << (o.cpusChosen ? " (the two idlest over one second at the start)" : " (given with `--cpus`)")
       << ". The calling "
          "thread sits on the mixer CPU while the library opens its output (so every thread it starts inherits "
          "that CPU) and then moves to its own CPU. After opening, each run lists its threads and checks their "
          "masks:\n\n"
       << checks.str() << "\n"
       << "## 1. Load (µs per file, median)\n\nEach load replaces the previous one (the old sound is freed within "
          "the timed call); the page cache is warm. Median over " << R << " runs. The 10 MB row depends on "
          "whether the allocator hands each child fresh pages (page faults) or reuses its heap, which differs "
          "between processes of different libraries: `bench/wave` ([wave.md](wave.md)) compares the loader with "
          "one `read()` in one process.\n\n"
       << loadTable.str() << "\n"
       << playSection
       << stormSection << "\n"
       << mixing << "\n" << idleSection;
    const std::string outPath = o.out + "/peers.md";
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // its name is announced.
    std::ofstream(outPath) << md.str();
    // The report also goes to standard output, while progress and messages use standard error, so
    // the output can be redirected as a document.
    std::printf("%s", md.str().c_str());
    std::fprintf(stderr, "wrote %s and %s/play-latency.png\n", outPath.c_str(), o.out.c_str());
    return 0;
}

// The mixing section alone, with what it needs of the rest of the report around it.
int MixOnly() {
    const Options& o = g_options;
    std::map<std::string, std::string> infos;
    std::string misplaced;
    // The mixing section needs just this one placement, so the second CPU is not used here.
    const PlacementRun place = {"same", "same:" + std::to_string(o.hostCpu),
                                "every thread on CPU " + std::to_string(o.hostCpu)};
    // The section fills `infos` and `misplaced` through the two callbacks, so it must be finished
    // before the text around it is put together.
    const std::string section = MixingSection(
        o.repeats, place,
        [&](const std::string& lib, const Values& v) {
            if (v.count("info") && !infos.count(lib)) infos[lib] = v.at("info");
        },
        [&](const PlacementRun&, const std::string& lib, const Values& v) {
            const double others = Get(v, "threads_other"), onMixer = Get(v, "threads_on_mixer_cpu");
            // There is no exception for "none" here, because the mixing section doesn't run it.
            if (std::isnan(others)) return;
            if (others < 1 || onMixer != others)
                misplaced += " " + std::string(Display(lib)) + ": " + Fmt(onMixer, 0) + " of " + Fmt(others, 0) +
                             " threads on the CPU;";
        });
    std::ostringstream md;
    md << "# Mixing CPU per rendered frame (the peers benchmark's section 4 alone)\n\n"
       << "Generated by `brellow_bench_peers run --only-mix" << (o.full ? " --full" : "") << "` in "
       << Fmt(double(NowNs() - g_startNs) / 60e9, 1) << " minutes. Machine: " << MachineLine() << ".\n\n"
       << Describe(infos) << "\nThread placement: "
       << (misplaced.empty() ? std::string("every thread each library started was found on CPU ") +
                                   std::to_string(o.hostCpu) + " alone, in every run"
                             : "NOT as intended:" + misplaced)
       << ".\n\n" << section;
    const std::string outPath = o.out + "/mixing-run.md";
    std::ofstream(outPath) << md.str();
    std::printf("%s", md.str().c_str());
    std::fprintf(stderr, "wrote %s\n", outPath.c_str());
    return 0;
}

// Idle process CPU before and after a storm alone, into idle-run.md.
int IdleOnly() {
    const Options& o = g_options;
    std::ostringstream md;
    // The chain is evaluated from left to right, as C++17 guarantees, so the section has run in
    // full before the clock is read for the minutes.
    md << IdleSection("# Idle process CPU, before and after a storm") << "\nGenerated by `brellow_bench_peers run "
       << "--only-idle --driver " << o.driver << "` in " << Fmt(double(NowNs() - g_startNs) / 60e9, 1)
       << " minutes. Machine: " << MachineLine() << ".\n";
    const std::string outPath = o.out + "/idle-run.md";
    std::ofstream(outPath) << md.str();
    std::printf("%s", md.str().c_str());
    std::fprintf(stderr, "wrote %s\n", outPath.c_str());
    return 0;
}

// The play calls, the storm and the idle sections alone, on the driver given (a second
// driver's run), into peers-DRIVER.md.
int StormIdleOnly() {
    const Options& o = g_options;
    std::map<std::string, std::string> infos;
    std::string misplaced;
    const std::vector<PlacementRun> placements = Placements();
    const NoteInfo noteInfo = [&](const std::string& lib, const Values& v) {
        if (v.count("info") && !infos.count(lib)) infos[lib] = v.at("info");
    };
    const CheckPlacement checkPlacement = [&](const PlacementRun& place, const std::string& lib, const Values& v) {
        // The same test as in the full report, but all findings go into one string, so each one
        // starts with the name of its placement.
        const double others = Get(v, "threads_other"), onMixer = Get(v, "threads_on_mixer_cpu");
        if (std::isnan(others) || lib == "none") return;
        if (others < 1 || onMixer != others)
            misplaced += " " + place.name + ", " + std::string(Display(lib)) + ": " + Fmt(onMixer, 0) + " of " +
                         Fmt(others, 0) + " threads on the mixer CPU;";
    };
    // The last argument leaves out the plot, whose fixed file name would replace the picture that
    // belongs to the full report.
    const std::string playSection = PlaySection("## Play-call cost", placements, noteInfo, checkPlacement, false);
    const std::string storm = StormSection(placements, noteInfo, checkPlacement);
    const std::string idle = IdleSection("## Idle process CPU, before and after a storm");
    std::ostringstream md;
    md << "# The play call, the one-shot storm and idle CPU on SDL's " << o.driver << " driver\n\n"
       << "Generated by `brellow_bench_peers run --only-storm-idle --driver " << o.driver << "`"
       << (o.full ? " with `--full`" : "") << " in " << Fmt(double(NowNs() - g_startNs) / 60e9, 1)
       << " minutes. Machine: " << MachineLine() << ". The other sections and their set-up are in "
       << "[peers.md](peers.md); here every SDL-based library opens SDL's " << o.driver << " driver"
       << (o.driver == "pulseaudio" ? " (a private PulseAudio server with a null sink at 48 kHz stereo, which "
                                      "`scripts/bench.sh` starts and stops)"
                                    : "")
       << ". CPUs " << o.hostCpu << " and " << o.mixerCpu << "; thread placement: "
       << (misplaced.empty() ? std::string("every thread each library started was found on the mixer CPU alone, in "
                                           "every run")
                             : "NOT as intended:" + misplaced)
       << ".\n\n" << Describe(infos) << "\n" << playSection << storm << "\n" << idle;
    // The driver is part of the name, so runs with different drivers don't replace each other or
    // the full report.
    const std::string outPath = o.out + "/peers-" + o.driver + ".md";
    std::ofstream(outPath) << md.str();
    std::printf("%s", md.str().c_str());
    std::fprintf(stderr, "wrote %s\n", outPath.c_str());
    return 0;
}

int Main(int argc, char** argv) {
    // Must come before anything else: the child is this same program, and its arguments would fail
    // the checks below.
    if (argc >= 2 && std::string(argv[1]) == "child") return Child(argc, argv);
    // Taken before the CPUs are chosen and the first child runs, so the minutes in a report cover
    // the whole run.
    g_startNs = NowNs();
    if (argc < 2 || std::string(argv[1]) != "run") {
        std::fprintf(stderr, "usage: %s run --files DIR --out DIR --work DIR [--full] [--repeats N] [--cpus H,M] [--only-mix] "
                     "[--only-idle] [--only-storm-idle] [--driver DRIVER] [--storm-shots N]\n",
                     argv[0]);
        return 1;
    }
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument and moves `i` past it, so the loop doesn't read it as an option.
        // At the end of the line it gives an empty text, which becomes 0 for a number and is
        // caught below for a missing folder.
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--files") g_options.files = value();
        else if (a == "--out") g_options.out = value();
        else if (a == "--work") g_options.work = value();
        else if (a == "--full") g_options.full = true;
        else if (a == "--only-mix") g_options.mixOnly = true;
        else if (a == "--only-idle") g_options.idleOnly = true;
        else if (a == "--only-storm-idle") g_options.stormIdleOnly = true;
        else if (a == "--storm-shots") g_options.stormShots = std::max(0L, std::atol(value().c_str()));
        else if (a == "--driver") g_options.driver = value();
        else if (a == "--repeats") g_options.repeats = std::max(1, std::atoi(value().c_str()));
        else if (a == "--cpus") {
            // Both numbers are needed, as in "2,5". Anything less stops the run here, so a
            // half-set pair doesn't reach the placements.
            if (std::sscanf(value().c_str(), "%d,%d", &g_options.hostCpu, &g_options.mixerCpu) != 2) {
                std::fprintf(stderr, "--cpus takes HOST,MIXER\n");
                return 1;
            }
        } else {
            std::fprintf(stderr, "unknown argument %s\n", a.c_str());
            return 1;
        }
    }
    if (g_options.files.empty() || g_options.out.empty() || g_options.work.empty()) {
        std::fprintf(stderr, "--files, --out and --work are required\n");
        return 1;
    }
    {
        // The inner block closes the file before the first child starts; otherwise a library could
        // read settings that were still in the buffer. ChildEnvironment points ALSOFT_CONF at this
        // path.
        std::ofstream conf(g_options.work + "/alsoft.conf");
        conf << "[general]\ndrivers = null\nfrequency = 48000\nchannels = stereo\nsample-type = float32\n"
                "period_size = 480\nhrtf = false\nsources = 512\noutput-limiter = false\n";
    }
    // The empty folder that XDG_CONFIG_HOME names for the children; -p makes it no error if it is
    // there from an earlier run.
    std::system(("mkdir -p '" + g_options.work + "/xdg'").c_str());
    // Skipped when --cpus gave the host. It takes a second of watching the machine, and it has to
    // come before any section, since they all put the CPU numbers into their arguments.
    if (g_options.hostCpu < 0) ChooseCpus();
    // One report per run. If several of the --only options are given, idle wins over storm-idle,
    // and both win over mix.
    if (g_options.idleOnly) return IdleOnly();
    if (g_options.stormIdleOnly) return StormIdleOnly();
    return g_options.mixOnly ? MixOnly() : Parent();
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) { return bench::Main(argc, argv); }
