// This library side by side with the libraries a host would pick instead, and with
// the platform called directly, on the same files in the same run.
//
//   brellow_bench_peers run --files DIR --out DIR --work DIR [--full] [--repeats N]
//
// Every measurement runs in a child process of its own (the same program, "child ..."),
// so that no library's device or mixer thread competes with another's, and each child
// gets the same environment: SDL's dummy driver for the SDL-based libraries, OpenAL
// Soft's null back end, 48 kHz stereo float output everywhere.
#include "child_process.h"
#include "measure.h"
#include "peers.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace bench {
namespace {

// ================================================================ child side

int Fail(const std::string& why) {
    std::printf("error %s\n", why.c_str());
    std::fflush(stdout);
    return 2;
}

std::vector<Shot> Shots(size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> volume(0.3f, 1.0f), pitch(-0.5f, 0.5f), pan(-1.0f, 1.0f);
    std::vector<Shot> shots(count);
    for (Shot& s : shots) s = Shot{volume(random), pitch(random), pan(random)};
    return shots;
}

int ChildLoad(Peer& peer, const std::string& file, int reps) {
    if (!peer.Load(file)) {
        Emit("unsupported", 1);
        return 0;
    }
    std::vector<double> ns;
    for (int i = 0; i < reps; ++i) {
        const int64_t t0 = NowNs();
        const bool ok = peer.Load(file);
        const int64_t t1 = NowNs();
        if (!ok) return Fail("load failed after succeeding once");
        ns.push_back(double(t1 - t0));
    }
    Emit("median_ns", Quantile(ns, 0.5));
    Emit("p90_ns", Quantile(ns, 0.9));
    Emit("min_ns", Quantile(ns, 0.0));
    return 0;
}

int ChildPlay(Peer& peer, const std::string& file, int count, int intervalUs, const std::string& samplesOut) {
    if (!peer.PrepareOneShot(file)) return Fail("cannot load " + file);
    const std::vector<Shot> shots = Shots(size_t(count) + 200, 17);
    const int64_t period = int64_t(intervalUs) * 1000;
    // Warm: the library reaches its steady number of voices before anything is timed.
    int64_t next = NowNs();
    for (int i = 0; i < 200; ++i) {
        SleepUntilNs(next += period);
        peer.BeforePlay();
        peer.Play(shots[size_t(count) + size_t(i)]);
    }
    // A silent engine would answer every call at once and measure nothing.
    if (peer.AllocatedVoices() == 0) return Fail("no voice was made: the output is silent");
    std::vector<double> ns;
    ns.reserve(size_t(count));
    long dropped = 0;
    const int64_t cpu0 = ThreadCpuNs();
    for (int i = 0; i < count; ++i) {
        SleepUntilNs(next += period);
        peer.BeforePlay();
        const int64_t t0 = NowNs();
        const bool ok = peer.Play(shots[size_t(i)]);
        const int64_t t1 = NowNs();
        dropped += !ok;
        ns.push_back(double(t1 - t0));
    }
    const int64_t cpu1 = ThreadCpuNs();
    if (FILE* f = std::fopen(samplesOut.c_str(), "w")) {
        for (double v : ns) std::fprintf(f, "%.0f\n", v);
        std::fclose(f);
    }
    Emit("median_ns", Quantile(ns, 0.5));
    Emit("p99_ns", Quantile(ns, 0.99));
    Emit("p999_ns", Quantile(ns, 0.999));
    Emit("dropped", double(dropped));
    Emit("thread_cpu_ns", double(cpu1 - cpu0));
    Emit("timer_ns", TimerOverheadNs());
    Emit("voices", double(peer.AllocatedVoices()));
    return 0;
}

int ChildStorm(Peer& peer, const std::string& file, long count, int rateHz) {
    if (!peer.PrepareOneShot(file)) return Fail("cannot load " + file);
    const std::vector<Shot> shots = Shots(4096, 23);
    const int64_t period = 1000000000 / rateHz;
    const long rss0 = RssKb();
    long peakVoices = 0, peakPlaying = -1, dropped = 0;
    int64_t inCalls = 0;
    const int64_t wall0 = NowNs(), thread0 = ThreadCpuNs(), process0 = ProcessCpuNs();
    int64_t next = wall0;
    for (long i = 0; i < count; ++i) {
        SleepUntilNs(next += period);
        const int64_t c0 = ThreadCpuNs();
        peer.BeforePlay();
        dropped += !peer.Play(shots[size_t(i) % shots.size()]);
        inCalls += ThreadCpuNs() - c0;
        if (i % 100 == 99) {
            peakVoices = std::max(peakVoices, peer.AllocatedVoices());
            peakPlaying = std::max(peakPlaying, peer.PlayingVoices());
        }
    }
    const int64_t wall1 = NowNs(), thread1 = ThreadCpuNs(), process1 = ProcessCpuNs();
    const long rss1 = RssKb();
    SleepNs(500000000);  // every shot has ended by now
    Emit("shots", double(count));
    Emit("dropped", double(dropped));
    Emit("peak_voices", double(peakVoices));
    Emit("peak_playing", double(peakPlaying));
    Emit("voices_after", double(peer.AllocatedVoices()));
    Emit("rss_before_kb", double(rss0));
    Emit("rss_end_kb", double(rss1));
    Emit("rss_peak_kb", double(PeakRssKb()));
    Emit("thread_cpu_ns", double(thread1 - thread0));
    Emit("call_cpu_ns", double(inCalls));
    Emit("process_cpu_ns", double(process1 - process0));
    Emit("wall_ns", double(wall1 - wall0));
    return 0;
}

int ChildMix(Peer& peer, const std::string& file, int sounds, double seconds) {
    if (sounds > 0 && !peer.StartLoops(file, sounds)) return Fail("cannot start the loops");
    SleepNs(500000000);
    const int64_t wall0 = NowNs(), cpu0 = ProcessCpuNs();
    SleepNs(int64_t(seconds * 1e9));
    const int64_t wall1 = NowNs(), cpu1 = ProcessCpuNs();
    Emit("process_cpu_ns", double(cpu1 - cpu0));
    Emit("wall_ns", double(wall1 - wall0));
    Emit("voices", double(peer.AllocatedVoices()));
    return 0;
}

int Child(int argc, char** argv) {
    // child LIB TEST args...
    if (argc < 4) return Fail("usage: child LIB TEST ...");
    const std::string lib = argv[2], test = argv[3];
    std::unique_ptr<Peer> peer = MakePeer(lib);
    if (!peer) return Fail("unknown library " + lib);
    std::string why;
    if (!peer->Open(why)) return Fail(why);
    std::printf("info %s\n", peer->Describe().c_str());
    int rc = 2;
    if (test == "load" && argc == 6) rc = ChildLoad(*peer, argv[4], std::atoi(argv[5]));
    else if (test == "play" && argc == 8)
        rc = ChildPlay(*peer, argv[4], std::atoi(argv[5]), std::atoi(argv[6]), argv[7]);
    else if (test == "storm" && argc == 7) rc = ChildStorm(*peer, argv[4], std::atol(argv[5]), std::atoi(argv[6]));
    else if (test == "mix" && argc == 7) rc = ChildMix(*peer, argv[4], std::atoi(argv[5]), std::atof(argv[6]));
    else return Fail("bad arguments for " + test);
    std::fflush(stdout);
    return rc;
}

// ================================================================ parent side

struct Options {
    std::string files, out, work;
    bool full = false;
    int repeats = 3;
};

Options g_options;

Environment ChildEnvironment() {
    // The one environment every library runs in.
    return {{"SDL_AUDIODRIVER", "dummy"},
            {"SDL_AUDIO_FREQUENCY", "48000"},
            {"SDL_AUDIO_CHANNELS", "2"},
            {"ALSOFT_DRIVERS", "null"},
            {"ALSOFT_CONF", g_options.work + "/alsoft.conf"},
            {"XDG_CONFIG_HOME", g_options.work + "/xdg"}};
}

Values RunChild(const std::vector<std::string>& args, int timeoutSeconds) {
    return bench::RunChild(args, ChildEnvironment(), timeoutSeconds);
}

// The median over repeats of every numeric key; the first info and error are kept.
Values Repeat(const std::vector<std::string>& args, int timeoutSeconds, int repeats) {
    std::vector<Values> runs;
    for (int r = 0; r < repeats; ++r) {
        Values v = RunChild(args, timeoutSeconds);
        if (v.count("error") || v.count("unsupported")) return v;
        runs.push_back(v);
    }
    Values merged = runs.front();
    for (const auto& [key, text] : runs.front()) {
        if (key == "info") continue;
        std::vector<double> xs;
        for (const Values& v : runs) xs.push_back(Num(v, key.c_str()));
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.6g", Median(xs));
        merged[key] = buf;
    }
    return merged;
}

const char* Display(const std::string& lib) {
    if (lib == "brellow") return "this library";
    if (lib == "sdlmixer") return "SDL_mixer";
    if (lib == "openal") return "OpenAL Soft";
    if (lib == "faudio") return "FAudio start + submit (limit)";
    if (lib == "faudio-all") return "FAudio, every call of a play";
    if (lib == "read") return "one read() (limit)";
    if (lib == "none") return "harness alone";
    return "?";
}

std::string Fmt(double v, int decimals = 1) {
    if (std::isnan(v)) return "n/a";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}
std::string Ratio(double a, double b) {
    if (std::isnan(a) || std::isnan(b) || b <= 0) return "n/a";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", a / b);
    return buf;
}
std::string Cell(const Values& v, const char* key, double scale, int decimals = 1) {
    if (v.count("error")) return "failed";
    if (v.count("unsupported")) return "unsupported";
    return Fmt(Num(v, key) * scale, decimals);
}
double Get(const Values& v, const char* key) {
    return v.count("error") || v.count("unsupported") ? NAN : Num(v, key);
}

std::string Describe(std::map<std::string, std::string>& infos) {
    std::ostringstream s;
    for (const char* lib : {"brellow", "sdlmixer", "openal", "faudio", "faudio-all", "read", "none"})
        if (infos.count(lib)) s << "- " << Display(lib) << ": " << infos[lib] << "\n";
    return s.str();
}

void WritePlot(const std::vector<std::string>& libs, const std::map<std::string, std::vector<double>>& samples) {
    const std::string script = g_options.work + "/play-latency.gp";
    std::ofstream gp(script);
    gp << "set terminal pngcairo size 1400,600 font ',11' noenhanced\n"
       << "set output '" << g_options.out << "/play-latency.png'\n"
       << "set multiplot layout 1,2 title 'Play-call latency, one call per ms of a 0.1 s effect (48 kHz stereo sink)'\n"
       << "set logscale x\nset grid\nset xrange [0.05:*]\n"
       << "set xlabel 'time of one play call (microseconds)'\n";
    std::string cdf = "plot ", tail = "plot ";
    for (const std::string& lib : libs) {
        const auto it = samples.find(lib);
        if (it == samples.end() || it->second.empty()) continue;
        std::vector<double> v = it->second;
        std::sort(v.begin(), v.end());
        const std::string dat = g_options.work + "/play-" + lib + ".dat";
        std::ofstream d(dat);
        // Every sample of the top 2 % (the tail panel), a thinned curve below.
        const size_t n = v.size(), tailFrom = n - n / 50;
        const size_t step = std::max<size_t>(1, n / 4000);
        for (size_t i = 0; i < n; i += (i >= tailFrom ? 1 : step))
            d << v[i] / 1000.0 << " " << double(i + 1) / double(n) << " " << double(n - i) / double(n) << "\n";
        if (cdf.size() > 5) {
            cdf += ", ";
            tail += ", ";
        }
        const std::string title = Display(lib);
        cdf += "'" + dat + "' using 1:2 with lines lw 2 title '" + title + "'";
        tail += "'" + dat + "' using 1:3 with lines lw 2 title '" + title + "'";
    }
    gp << "set key bottom right\nset ylabel 'fraction of calls at or below'\nset yrange [0:1]\n" << cdf << "\n";
    gp << "set key top right\nset logscale y\nset ylabel 'fraction of calls above (tail)'\nset yrange [1e-4:1]\n"
       << tail << "\nunset multiplot\n";
    gp.close();
    const std::string command = "gnuplot '" + script + "'";
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "gnuplot failed: %s\n", command.c_str());
}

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

int Parent() {
    const Options& o = g_options;
    const int R = o.repeats;
    std::map<std::string, std::string> infos;
    std::ostringstream md;
    auto noteInfo = [&](const std::string& lib, const Values& v) {
        if (v.count("info") && !infos.count(lib)) infos[lib] = v.at("info");
    };
    const std::string fx = o.files + "/fx_mono16.wav";

    // ---- 1. load
    struct LoadFile {
        const char* name;
        const char* what;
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
            r[lib] = Repeat({lib, "load", o.files + "/" + f.name, std::to_string(f.reps)}, 300, R);
            noteInfo(lib, r[lib]);
        }
        const double me = Get(r["brellow"], "median_ns");
        loadTable << "| " << f.what << " | " << Cell(r["brellow"], "median_ns", 1e-3) << " | "
                  << Cell(r["sdlmixer"], "median_ns", 1e-3) << " | " << Cell(r["openal"], "median_ns", 1e-3) << " | "
                  << Cell(r["read"], "median_ns", 1e-3) << " | " << Ratio(me, Get(r["sdlmixer"], "median_ns"))
                  << " | " << Ratio(me, Get(r["openal"], "median_ns")) << " | "
                  << Ratio(me, Get(r["read"], "median_ns")) << " |\n";
    }

    // ---- 2. play-call cost
    const std::vector<std::string> playLibs = {"brellow", "sdlmixer", "openal", "faudio", "faudio-all"};
    const int playCount = o.full ? 10000 : 3000;
    std::fprintf(stderr, "play\n");
    std::map<std::string, Values> play;
    std::map<std::string, std::vector<double>> samples;
    for (const std::string& lib : playLibs) {
        std::vector<double> medians, p99s, p999s, drops;
        for (int rep = 0; rep < R; ++rep) {
            const std::string dat = o.work + "/play-" + lib + "-" + std::to_string(rep) + ".samples";
            Values v = RunChild({lib, "play", fx, std::to_string(playCount), "1000", dat}, 120);
            noteInfo(lib, v);
            if (v.count("error")) {
                play[lib] = v;
                break;
            }
            medians.push_back(Num(v, "median_ns"));
            p99s.push_back(Num(v, "p99_ns"));
            p999s.push_back(Num(v, "p999_ns"));
            drops.push_back(Num(v, "dropped"));
            std::vector<double> s = ReadSamples(dat);
            samples[lib].insert(samples[lib].end(), s.begin(), s.end());
            play[lib] = v;
        }
        if (!play[lib].count("error")) {
            play[lib]["median_ns"] = std::to_string(Median(medians));
            play[lib]["p99_ns"] = std::to_string(Median(p99s));
            play[lib]["p999_ns"] = std::to_string(Median(p999s));
            play[lib]["dropped"] = std::to_string(Median(drops));
        }
    }
    std::ostringstream playTable;
    const double myMedian = Get(play["brellow"], "median_ns"), myP99 = Get(play["brellow"], "p99_ns");
    playTable << "| library | call | median µs | p99 µs | p99.9 µs | dropped | this ÷ it, median | this ÷ it, p99 |\n"
                 "|---|---|---:|---:|---:|---:|---:|---:|\n";
    const std::map<std::string, std::string> calls = {
        {"brellow", "`SoundEffectPlayVolPtchPan`"},
        {"sdlmixer", "`Mix_PlayChannel` + `Mix_Volume` + `Mix_SetPanning`"},
        {"openal", "idle pooled source: `AL_BUFFER`, gain, pitch, position, `alSourcePlay`"},
        {"faudio", "`Start` + `SubmitSourceBuffer` on an idle voice"},
        {"faudio-all", "volume, ratio, matrix, `Start`, `SubmitSourceBuffer` on an idle voice"},
    };
    for (const std::string& lib : playLibs) {
        const Values& v = play[lib];
        playTable << "| " << Display(lib) << " | " << calls.at(lib) << " | " << Cell(v, "median_ns", 1e-3, 2) << " | "
                  << Cell(v, "p99_ns", 1e-3, 2) << " | " << Cell(v, "p999_ns", 1e-3, 2) << " | "
                  << Cell(v, "dropped", 1, 0) << " | "
                  << (lib == "brellow" ? "1" : Ratio(myMedian, Get(v, "median_ns"))) << " | "
                  << (lib == "brellow" ? "1" : Ratio(myP99, Get(v, "p99_ns"))) << " |\n";
    }
    WritePlot(playLibs, samples);

    // ---- 3. storm
    const long stormCount = o.full ? 100000 : 10000;
    const std::vector<std::string> stormLibs = {"brellow", "sdlmixer", "openal", "faudio", "none"};
    std::fprintf(stderr, "storm\n");
    std::map<std::string, Values> storm;
    for (const std::string& lib : stormLibs) {
        storm[lib] = RunChild({lib, "storm", fx, std::to_string(stormCount), "1000"}, int(stormCount / 1000) + 120);
        noteInfo(lib, storm[lib]);
    }
    // CPU time of the firing thread, read around each call, less what the readings cost.
    const double harness = Get(storm["none"], "call_cpu_ns") / Get(storm["none"], "shots");
    auto perShot = [&](const Values& v) { return Get(v, "call_cpu_ns") / Get(v, "shots") - harness; };
    std::ostringstream stormTable;
    stormTable << "| library | shots | dropped | voices, peak | voices after | playing, peak | RSS growth MB | peak RSS MB "
                  "| host-thread CPU per shot µs | process CPU % | this ÷ it, host CPU |\n"
                  "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
    for (const std::string& lib : stormLibs) {
        const Values& v = storm[lib];
        const double growth = (Get(v, "rss_end_kb") - Get(v, "rss_before_kb")) / 1024.0;
        const double cpuPct = 100.0 * Get(v, "process_cpu_ns") / Get(v, "wall_ns");
        const double playing = Get(v, "peak_playing");
        stormTable << "| " << Display(lib) << " | " << (v.count("error") ? "failed" : Thousands(long(Get(v, "shots")))) << " | " << Cell(v, "dropped", 1, 0)
                   << " | " << Cell(v, "peak_voices", 1, 0) << " | " << Cell(v, "voices_after", 1, 0) << " | "
                   << (playing < 0 ? std::string("n/a") : Fmt(playing, 0)) << " | " << Fmt(growth, 1) << " | "
                   << Fmt(Get(v, "rss_peak_kb") / 1024.0, 1) << " | "
                   << (lib == "none" ? Fmt(harness / 1000.0, 2) + " (the clock readings)"
                                     : Fmt(perShot(v) / 1000.0, 2))
                   << " | " << Fmt(cpuPct, 1) << " | "
                   << (lib == "none" || lib == "brellow" ? std::string(lib == "brellow" ? "1" : "")
                                                         : Ratio(perShot(storm["brellow"]), perShot(v)))
                   << " |\n";
    }

    // ---- 4. mixing CPU
    const int counts[] = {0, 1, 8, 32, 64};
    const std::vector<std::string> mixLibs = {"brellow", "sdlmixer", "openal", "faudio"};
    const std::string seconds = o.full ? "10" : "3";
    std::fprintf(stderr, "mix\n");
    std::ostringstream mixTable;
    mixTable << "| sounds playing | this library % | SDL_mixer % | OpenAL Soft % | FAudio directly % (limit) "
                "| ÷ SDL_mixer | ÷ OpenAL Soft | ÷ limit |\n|---:|---:|---:|---:|---:|---:|---:|---:|\n";
    for (int k : counts) {
        std::map<std::string, double> pct;
        for (const std::string& lib : mixLibs) {
            const Values v = Repeat({lib, "mix", o.files + "/loop_stereo16.wav", std::to_string(k), seconds}, 60, R);
            noteInfo(lib, v);
            pct[lib] = 100.0 * Get(v, "process_cpu_ns") / Get(v, "wall_ns");
        }
        mixTable << "| " << k << " | " << Fmt(pct["brellow"], 2) << " | " << Fmt(pct["sdlmixer"], 2) << " | "
                 << Fmt(pct["openal"], 2) << " | " << Fmt(pct["faudio"], 2) << " | "
                 << Ratio(pct["brellow"], pct["sdlmixer"]) << " | " << Ratio(pct["brellow"], pct["openal"]) << " | "
                 << Ratio(pct["brellow"], pct["faudio"]) << " |\n";
    }

    // ---- the report
    md << "# This library against the libraries a host would pick instead\n\n"
       << "Generated by `scripts/bench.sh` (program `bench/peers`)" << (o.full ? " with `--full`" : "")
       << ". Machine: " << MachineLine() << ". Every figure is the median over " << R
       << " runs unless a section says otherwise; each run is a process of its own.\n\n"
       << "## Sinks and set-up\n\nEvery library renders 48 kHz stereo float32 into a sink that discards it, in real "
          "time:\n\n"
       << Describe(infos) << "\n"
       << "Environment of every run: `SDL_AUDIODRIVER=dummy SDL_AUDIO_FREQUENCY=48000 SDL_AUDIO_CHANNELS=2` (this "
          "library and FAudio open SDL's default device with those; SDL_mixer asks for the same format itself), "
          "`ALSOFT_DRIVERS=null` and `ALSOFT_CONF` pointing at a file holding `drivers = null`, `frequency = 48000`, "
          "`channels = stereo`, `sample-type = float32`, `period_size = 480`, `hrtf = false`, `sources = 512` "
          "(`XDG_CONFIG_HOME` points at an empty folder so no user file is read). OpenAL Soft keeps its default "
          "resampler. The files are 44.1 kHz, so every library resamples to 48 kHz: SDL_mixer once at load, the "
          "others while mixing.\n\n"
       << "## 1. Load (µs per file, median)\n\nEach load replaces the previous one (the old sound is freed within "
          "the timed call); the page cache is warm.\n\n"
       << loadTable.str() << "\n"
       << "## 2. Play-call cost\n\n" << Thousands(playCount)
       << " calls per run, one per millisecond, of a 0.1 s 16-bit mono effect with the same random volume, pitch and "
          "pan sequence for every library (SDL_mixer has no pitch). 200 untimed calls warm each run first. Each call "
          "is timed alone with `CLOCK_MONOTONIC` (about "
       << Fmt(Get(play["brellow"], "timer_ns"), 0)
       << " ns per reading pair, not subtracted). Percentiles are the median over runs of each run's percentile. "
          "The limit rows pick an idle voice outside the timed call.\n\n"
       << playTable.str() << "\n![play-call latency](play-latency.png)\n\n"
       << "## 3. Sustained one-shot storm\n\n" << Thousands(stormCount)
       << " overlapping one-shots of the 0.1 s effect fired at 1 kHz (one run"
       << (o.full ? "" : "; `scripts/bench.sh --full` fires 100,000") << "). Voices: platform source voices for "
       << "this library and FAudio (counted at FAudio's create/destroy functions), mixing channels for SDL_mixer, "
          "pooled sources for OpenAL Soft. Host-thread CPU is the firing thread's CPU time read around each play "
          "call, less what the readings themselves cost (the harness row). Process CPU includes the mixer "
          "thread.\n\n"
       << stormTable.str() << "\n"
       << "## 4. Mixing CPU\n\nProcess CPU time over the same " << seconds
       << " s of wall time while N looped 1 s 16-bit stereo sounds play, as a percentage of one processor. "
          "Each of the N is its own loaded copy of the file, as N distinct sounds would be (this library holds "
          "one file per slot; in trial runs one buffer shared by all 64 stayed in the processor's cache and made "
          "a peer 20-30 % cheaper than with copies).\n\n"
       << mixTable.str();
    const std::string outPath = o.out + "/peers.md";
    std::ofstream(outPath) << md.str();
    std::printf("%s", md.str().c_str());
    std::fprintf(stderr, "wrote %s and %s/play-latency.png\n", outPath.c_str(), o.out.c_str());
    return 0;
}

int Main(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]) == "child") return Child(argc, argv);
    if (argc < 2 || std::string(argv[1]) != "run") {
        std::fprintf(stderr, "usage: %s run --files DIR --out DIR --work DIR [--full] [--repeats N]\n", argv[0]);
        return 1;
    }
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--files") g_options.files = value();
        else if (a == "--out") g_options.out = value();
        else if (a == "--work") g_options.work = value();
        else if (a == "--full") g_options.full = true;
        else if (a == "--repeats") g_options.repeats = std::max(1, std::atoi(value().c_str()));
        else {
            std::fprintf(stderr, "unknown argument %s\n", a.c_str());
            return 1;
        }
    }
    if (g_options.files.empty() || g_options.out.empty() || g_options.work.empty()) {
        std::fprintf(stderr, "--files, --out and --work are required\n");
        return 1;
    }
    {
        std::ofstream conf(g_options.work + "/alsoft.conf");
        conf << "[general]\ndrivers = null\nfrequency = 48000\nchannels = stereo\nsample-type = float32\n"
                "period_size = 480\nhrtf = false\nsources = 512\n";
    }
    std::system(("mkdir -p '" + g_options.work + "/xdg'").c_str());
    return Parent();
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) { return bench::Main(argc, argv); }
